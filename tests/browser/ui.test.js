// The pages in a real browser, against the stack that ./run starts: upload through the page,
// the list, editing in place, an album, deleting. The tests run in file order and build on each
// other's uploads; each writes a screenshot of its page to the output folder.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, requiredEnv, shownImage } from "./harness.js";
import { encodePng, gradient, rings } from "./pictures.js";

const baseURL = requiredEnv("TAVO_BROWSER_BASE_URL");
const output = requiredEnv("TAVO_BROWSER_OUTPUT");
const work = requiredEnv("TAVO_BROWSER_WORK");
const databaseUrl = requiredEnv("TAVO_TEST_DATABASE_URL");
const psqlBinary = join(process.env.TAVO_TEST_PG_BINDIR ?? "", "psql");
// Smallest first, as configured for the service.
const sizes = JSON.parse(requiredEnv("TAVO_SIZES")).map((entry) => ({ ...entry.size, suffix: entry.suffix }));
const smallest = sizes[0];

// A subject of its own, so the list holds exactly what this run uploaded.
const subject = `browser-${process.pid}-${Date.now()}`;
const userName = "Browser Tester";

const files = {
  png: { name: "gradient.png", width: 640, height: 480 },
  jpeg: { name: "rings.jpg", width: 800, height: 600 },
};

let browser;
let context;
const pageErrors = [];

before(async () => {
  mkdirSync(output, { recursive: true });
  const pictures = join(work, "pictures");
  mkdirSync(pictures, { recursive: true });

  files.png.path = join(pictures, files.png.name);
  writeFileSync(files.png.path, encodePng(files.png.width, files.png.height, gradient));
  // The JPEG is encoded by libvips from a PNG of its own.
  const ringsPng = join(pictures, "rings.png");
  writeFileSync(ringsPng, encodePng(files.jpeg.width, files.jpeg.height, rings));
  files.jpeg.path = join(pictures, files.jpeg.name);
  execFileSync("vips", ["copy", ringsPng, `${files.jpeg.path}[Q=85]`]);

  browser = await launchBrowser();

  // The service trusts identity headers from loopback peers, standing in for the proxy.
  context = await browser.newContext({
    baseURL,
    viewport: { width: 1280, height: 900 },
    extraHTTPHeaders: { "X-Auth-Subject": subject, "X-Auth-Username": userName, "X-Auth-Roles": "admin" },
  });
  context.setDefaultTimeout(20_000);
  context.on("page", (page) => page.on("pageerror", (error) => pageErrors.push(`${page.url()}: ${error.message}`)));
});

after(async () => {
  await context?.close();
  await browser?.close();
});

// Ids of the uploads, by file kind; filled by the first test.
const uploaded = {};
const editedTitle = "Sunset over the gradient";

test("upload page posts a PNG and a JPEG and shows their processed thumbnails", async () => {
  const page = await context.newPage();
  await page.goto("/upload/");
  assert.equal(await page.locator(".user strong").textContent(), userName);

  // Every status text each upload goes through, in order, however quickly it passes.
  await page.evaluate(() => {
    window.uploadPhases = {};
    const list = document.querySelector("[data-upload-list]");
    new MutationObserver(() => {
      for (const item of list.querySelectorAll(".upload-item")) {
        const name = item.querySelector(".upload-name")?.textContent ?? "";
        const status = item.querySelector(".upload-status")?.textContent ?? "";
        const phases = (window.uploadPhases[name] ??= []);
        if (phases[phases.length - 1] !== status) phases.push(status);
      }
    }).observe(list, { subtree: true, childList: true, characterData: true });
  });

  await page.locator("[data-file-input]").setInputFiles([files.png.path, files.jpeg.path]);
  await page.waitForFunction(
    () => document.querySelectorAll(".upload-item.is-done, .upload-item.is-failed").length === 2,
    null,
    { timeout: 30_000 },
  );
  const failures = await page.locator(".upload-item.is-failed").allTextContents();
  assert.deepEqual(failures, [], "no upload fails");

  const phases = await page.evaluate(() => window.uploadPhases);
  for (const [kind, file] of Object.entries(files)) {
    const item = page.locator(".upload-item", { has: page.locator(".upload-name", { hasText: file.name }) });
    const href = await item.getByRole("link", { name: "Open the image page" }).getAttribute("href");
    const id = href.match(/^\/i\/([A-Za-z0-9_-]+)$/)?.[1];
    assert.ok(id, `a link to the image page of ${file.name}, not ${href}`);
    uploaded[kind] = id;

    const seen = phases[file.name] ?? [];
    assert.ok(seen.includes("Processing…"), `${file.name} showed "Processing…" (saw ${JSON.stringify(seen)})`);
    assert.equal(seen[seen.length - 1], "Done.");

    // The preview is now the processed thumbnail, not the local file.
    const preview = item.locator("img.upload-preview");
    await assertProcessed(preview, id, file, smallest);
    const sizeLinks = await item.locator(".upload-sizes a").evaluateAll((links) => links.map((a) => a.getAttribute("href")));
    assert.deepEqual(sizeLinks, sizes.map((size) => `/${id}${size.suffix}`));
  }
  assert.notEqual(uploaded.png, uploaded.jpeg);

  await screenshot(page, "upload");
  await page.close();
});

test("image list shows both uploads with their thumbnails", async () => {
  need(uploaded.png && uploaded.jpeg);
  const page = await context.newPage();
  await page.goto("/me/images/");
  assert.equal(await page.locator(".image-grid .card").count(), 2);
  for (const [kind, file] of Object.entries(files)) {
    const card = page.locator(`a.card-link[href="/i/${uploaded[kind]}"]`);
    assert.equal((await card.locator(".card-title").textContent()).trim(), file.name);
    const thumb = card.locator("img.card-thumb");
    assert.equal(await thumb.getAttribute("alt"), file.name);
    await assertProcessed(thumb, uploaded[kind], file, smallest);
  }
  await screenshot(page, "list");
  await page.close();
});

test("image page saves a new title in place, without reloading", async () => {
  need(uploaded.png);
  const page = await context.newPage();
  await page.goto(`/i/${uploaded.png}`);
  const heading = page.locator('h1[data-show="title"]');
  assert.equal((await heading.textContent()).trim(), files.png.name);
  await assertProcessed(page.locator("img[data-image-view]"), uploaded.png, files.png);

  await page.evaluate(() => {
    window.notReloaded = true;
  });
  await page.getByText("Edit title and description").click();
  await page.getByLabel("Title").fill(editedTitle);
  await page.getByLabel("Description").fill("Red to the right, green downwards.");
  const posted = page.waitForRequest((request) => request.method() === "POST");
  await page.getByRole("button", { name: "Save" }).click();
  const request = await posted;
  const fields = new URLSearchParams(request.postData() ?? "");
  assert.equal(fields.get("from_js"), "true");
  assert.equal(fields.get("action"), "update");
  assert.equal(fields.get("title"), editedTitle);

  await page.locator("[data-edit-status]", { hasText: "Saved." }).waitFor();
  assert.equal(await heading.textContent(), editedTitle);
  assert.equal((await page.locator('[data-show="description"]').textContent()).trim(), "Red to the right, green downwards.");
  assert.equal(await page.locator("img[data-image-view]").getAttribute("alt"), editedTitle);
  assert.equal(await page.evaluate(() => window.notReloaded), true, "the page was not reloaded");
  assert.match(await page.locator("#snippet-markdown").inputValue(), new RegExp(`^\\[!\\[${editedTitle}\\]`));
  await screenshot(page, "image");

  // The change is stored, not only shown.
  await page.reload();
  assert.equal((await heading.textContent()).trim(), editedTitle);
  await page.close();
});

test("album page shows its images in album order", async () => {
  need(uploaded.png && uploaded.jpeg);
  const album = "browseralbum";
  // Entries inserted against their order, so the page must sort by position.
  psql(
    `INSERT INTO albums (id, owner, title, description, created_at)
       VALUES (:'album', :'owner', 'Test pictures', 'Two generated images.', now());
     INSERT INTO album_images (album, image, title, description, position)
       VALUES (:'album', :'png', 'Second: the gradient', 'Placed after the rings.', 20),
              (:'album', :'jpeg', 'First: the rings', 'Placed first.', 10);`,
    { album, owner: subject, png: uploaded.png, jpeg: uploaded.jpeg },
  );

  const page = await context.newPage();
  await page.goto(`/a/${album}`);
  assert.equal((await page.locator("h1").textContent()).trim(), "Test pictures");
  assert.equal(await page.locator(".album-page .tag").textContent(), "Your album");
  const entries = page.locator(".album-entry");
  assert.deepEqual(
    (await entries.locator(".album-entry-title").allTextContents()).map((t) => t.trim()),
    ["First: the rings", "Second: the gradient"],
  );
  assert.deepEqual(
    await entries.locator("a.album-entry-link").evaluateAll((links) => links.map((a) => a.getAttribute("href"))),
    [`/i/${uploaded.jpeg}`, `/i/${uploaded.png}`],
  );
  await assertProcessed(entries.nth(0).locator("img"), uploaded.jpeg, files.jpeg);
  await assertProcessed(entries.nth(1).locator("img"), uploaded.png, files.png);
  await screenshot(page, "album");
  await page.close();
});

test("deleting an image after confirming removes it from the list", async () => {
  need(uploaded.png && uploaded.jpeg);
  const page = await context.newPage();
  await page.goto(`/i/${uploaded.jpeg}`);
  const confirm = page.getByRole("button", { name: "Delete permanently" });
  assert.equal(await confirm.isVisible(), false, "the delete button is hidden until asked for");
  await page.getByText("Delete this image…").click();
  await Promise.all([page.waitForURL(/\/me\/images\/?$/), confirm.click()]);

  assert.equal(await page.locator(`a.card-link[href="/i/${uploaded.jpeg}"]`).count(), 0);
  const remaining = page.locator(`a.card-link[href="/i/${uploaded.png}"]`);
  assert.equal((await remaining.locator(".card-title").textContent()).trim(), editedTitle);
  assert.equal(await page.locator(".image-grid .card").count(), 1);
  for (const size of sizes) {
    const answer = await context.request.get(`/${uploaded.jpeg}${size.suffix}`);
    assert.equal(answer.status(), 404, `${size.suffix} of the deleted image is gone`);
  }
  await screenshot(page, "list-after-delete");
  await page.close();
});

test("no page threw a script error", () => {
  assert.deepEqual(pageErrors, []);
});

// --- helpers ---

function need(condition) {
  if (!condition) throw new Error("an earlier test did not get this far");
}

// What the worker makes of a picture for one size: fitted inside, never enlarged.
function fitted(file, size) {
  const scale = Math.min(1, size.width / file.width, size.height / file.height);
  return { width: Math.round(file.width * scale), height: Math.round(file.height * scale) };
}

// The <img> shows one of the processed sizes of the image, at the size the worker makes of it.
async function assertProcessed(locator, id, file, expectedSize) {
  const { path, file: own } = await shownImage(locator);
  const shown = { path, ...own };
  const size = sizes.find((candidate) => shown.path === `/${id}${candidate.suffix}`);
  assert.ok(size, `${shown.path} is a processed size of ${id}`);
  if (expectedSize) assert.equal(size.suffix, expectedSize.suffix, `${file.name} is shown in the size ${expectedSize.suffix}`);
  assert.deepEqual({ width: shown.width, height: shown.height }, fitted(file, size), `pixel size of ${shown.path}`);
}

async function screenshot(page, name) {
  await page.screenshot({ path: join(output, `${name}.png`), fullPage: true });
}

// Runs SQL against the test database; values go in as psql variables, quoted by psql.
function psql(sql, variables) {
  const args = [databaseUrl, "-X", "-q", "-v", "ON_ERROR_STOP=1"];
  for (const [name, value] of Object.entries(variables)) args.push("-v", `${name}=${value}`);
  execFileSync(psqlBinary, args, { input: sql, stdio: ["pipe", "inherit", "inherit"] });
}
