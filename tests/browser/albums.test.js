// Albums in a real browser: made from the image list with two selected images, reordered by
// mouse, touch and keyboard, captioned, paged through in the lightbox, and deleted with the
// images staying; and the same editor with scripts off, through its plain forms. The tests run
// in file order and build on each other's album.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, requiredEnv } from "./harness.js";
import { encodePng, gradient, rings } from "./pictures.js";

const baseURL = requiredEnv("TAVO_BROWSER_BASE_URL");
const output = requiredEnv("TAVO_BROWSER_OUTPUT");
const work = requiredEnv("TAVO_BROWSER_WORK");

const subject = `albums-${process.pid}-${Date.now()}`;
const headers = { "X-Auth-Subject": subject, "X-Auth-Username": "Album Maker" };

let browser;
let context;
const pageErrors = [];
// Upload ids by title, in upload order; the list shows them newest first.
const titles = ["Red dawn", "Green noon", "Blue dusk"];
const ids = {};
let album = null;

before(async () => {
  mkdirSync(output, { recursive: true });
  const folder = join(work, `albums-pictures-${process.pid}`);
  mkdirSync(folder, { recursive: true });
  browser = await launchBrowser();
  context = await newContext();
  for (const [index, title] of titles.entries()) {
    const path = join(folder, `picture-${index}.png`);
    writeFileSync(path, encodePng(320 + index * 40, 240, index % 2 ? rings : gradient));
    ids[title] = await upload(path);
    const answer = await context.request.post(`/i/${ids[title]}`, {
      form: { action: "update", title, description: "", from_js: "true" },
    });
    assert.equal(await answer.text(), "true");
  }
});

after(async () => {
  await context?.close();
  await browser?.close();
  assert.deepEqual(pageErrors, [], "no script failed on any page");
});

async function newContext(options = {}) {
  const created = await browser.newContext({
    baseURL,
    viewport: { width: 1280, height: 900 },
    extraHTTPHeaders: headers,
    ...options,
  });
  created.setDefaultTimeout(20_000);
  created.on("page", (page) => page.on("pageerror", (error) => pageErrors.push(`${page.url()}: ${error.message}`)));
  return created;
}

async function upload(path) {
  const answer = await context.request.post("/upload/", {
    headers: { Accept: "application/json" },
    multipart: { file: { name: path.split("/").pop(), mimeType: "image/png", buffer: readFileSync(path) } },
    timeout: 30_000,
  });
  assert.equal(answer.status(), 200);
  const body = await answer.json();
  const result = Array.isArray(body) ? body[0] : body;
  assert.equal(result?.success, true, JSON.stringify(body));
  return result.id;
}

function need(condition) {
  if (!condition) throw new Error("an earlier test did not get this far");
}

// The editor's entries as the titles of their images, in the order shown.
async function shownOrder(page) {
  const images = await page.locator("[data-entry]").evaluateAll((entries) => entries.map((e) => e.dataset.image));
  return images.map((id) => Object.keys(ids).find((title) => ids[title] === id));
}

async function waitSaved(page) {
  await page.locator('[data-save-state][data-state="saved"]').waitFor();
}

test("an album is made from the image list with two selected images", async () => {
  const page = await context.newPage();
  await page.goto("/me/images/");
  assert.equal(await page.getByRole("link", { name: "My albums" }).getAttribute("href"), "/me/albums/");
  const add = page.getByRole("button", { name: "Add to album" });
  assert.equal(await add.isDisabled(), true, "nothing selected yet");
  await page.getByLabel("Select Red dawn").check();
  await page.getByLabel("Select Blue dusk").check();
  assert.equal((await page.locator("[data-selected-count]").textContent()).trim(), "2 images selected.");
  // A caller with no album yet gets "A new album…" only, so the title is asked for.
  await page.getByLabel("New album’s title").fill("Three colours");
  await Promise.all([page.waitForURL(/\/me\/albums\/[\w-]{6}$/), add.click()]);
  album = page.url().split("/").pop();
  assert.equal((await page.locator("h1").textContent()).trim(), "Edit “Three colours”");
  // Selected in the list's order, newest first.
  assert.deepEqual(await shownOrder(page), ["Blue dusk", "Red dawn"]);
  await page.screenshot({ path: join(output, "album-editor.png"), fullPage: true });

  await page.goto("/me/albums/");
  const card = page.locator(".album-card");
  assert.equal(await card.count(), 1);
  assert.equal((await card.locator(".card-title").textContent()).trim(), "Three colours");
  assert.equal((await card.locator(".card-date").textContent()).trim(), "2 images");
  assert.match(await card.locator("img").getAttribute("src"), new RegExp(`^/${ids["Blue dusk"]}_s`), "the cover is the first entry");
  await page.screenshot({ path: join(output, "album-list.png"), fullPage: true });
  await page.close();
});

test("the editor adds an image and reorders by mouse, touch and keyboard, saving each change", async () => {
  need(album);
  const page = await context.newPage();
  await page.goto(`/me/albums/${album}`);
  await page.getByLabel("Green noon").check();
  await Promise.all([page.waitForURL(`/me/albums/${album}`), page.getByRole("button", { name: "Add selected" }).click()]);
  assert.deepEqual(await shownOrder(page), ["Blue dusk", "Red dawn", "Green noon"]);

  // Mouse: the last entry dropped onto the first takes its place.
  const handles = page.locator("[data-handle]");
  const from = await handles.nth(2).boundingBox();
  const to = await handles.nth(0).boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 - 20, from.y + from.height / 2, { steps: 3 });
  await page.mouse.move(to.x + to.width / 3, to.y + to.height / 2, { steps: 10 });
  await page.mouse.up();
  await waitSaved(page);
  assert.deepEqual(await shownOrder(page), ["Green noon", "Blue dusk", "Red dawn"]);
  assert.equal((await page.locator("[data-entry] [data-place]").first().textContent()).trim(), "1 of 3");
  await page.reload();
  assert.deepEqual(await shownOrder(page), ["Green noon", "Blue dusk", "Red dawn"], "the drag was stored");

  // Keyboard: focus an entry, move it with the arrow keys; the live region says where it went.
  await page.locator(`[data-entry][data-image="${ids["Green noon"]}"] [data-handle]`).focus();
  await page.keyboard.press("ArrowRight");
  await waitSaved(page);
  assert.deepEqual(await shownOrder(page), ["Blue dusk", "Green noon", "Red dawn"]);
  assert.equal(
    await page.evaluate(() => document.activeElement.closest("[data-entry]")?.dataset.image),
    ids["Green noon"],
    "the moved entry keeps the focus",
  );
  await page.locator("[data-announce]", { hasText: "moved to position 2 of 3." }).waitFor();
  await page.keyboard.press("End");
  await waitSaved(page);
  assert.deepEqual(await shownOrder(page), ["Blue dusk", "Red dawn", "Green noon"]);
  await page.keyboard.press("Home");
  await waitSaved(page);
  await page.reload();
  assert.deepEqual(await shownOrder(page), ["Green noon", "Blue dusk", "Red dawn"], "the keyboard moves were stored");
  await page.close();

  // Touch, on a phone-sized screen: the first entry dragged down past the second.
  const touchContext = await newContext({ hasTouch: true, isMobile: true, viewport: { width: 375, height: 800 } });
  const phone = await touchContext.newPage();
  await phone.goto(`/me/albums/${album}`);
  // From near the bottom of the first entry's picture past the middle of the second entry, both
  // in sight: touches outside the window reach nothing.
  await phone.locator("[data-handle]").nth(0).evaluate((handle) => {
    window.scrollTo(0, window.scrollY + handle.getBoundingClientRect().bottom - 300);
  });
  const first = await phone.locator("[data-handle]").nth(0).boundingBox();
  const second = await phone.locator("[data-entry]").nth(1).boundingBox();
  const client = await touchContext.newCDPSession(phone);
  const point = (x, y) => [{ x, y, id: 1 }];
  const startX = first.x + first.width / 2;
  const startY = first.y + first.height - 30;
  const endY = second.y + second.height * 0.6;
  assert.ok(endY < 800, `the second entry is in sight (${endY})`);
  await client.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: point(startX, startY) });
  for (let step = 1; step <= 10; ++step) {
    const y = startY + ((endY - startY) * step) / 10;
    await client.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: point(startX, y) });
  }
  await client.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await waitSaved(phone);
  assert.deepEqual(await shownOrder(phone), ["Blue dusk", "Green noon", "Red dawn"]);
  await phone.reload();
  assert.deepEqual(await shownOrder(phone), ["Blue dusk", "Green noon", "Red dawn"], "the touch drag was stored");
  await touchContext.close();
});

test("a failed save says so and its retry sends it again", async () => {
  need(album);
  const page = await context.newPage();
  await page.goto(`/me/albums/${album}`);
  let refuse = true;
  await page.route(`**/me/albums/${album}`, (route) => {
    if (route.request().method() === "POST" && refuse) return route.fulfill({ status: 503, body: "busy" });
    return route.continue();
  });
  await page.locator("[data-handle]").first().focus();
  await page.keyboard.press("ArrowDown");
  await page.locator('[data-save-state][data-state="failed"]').waitFor();
  assert.match(await page.locator("[data-save-state]").textContent(), /Not saved/);
  refuse = false;
  await page.getByRole("button", { name: "Retry" }).click();
  await waitSaved(page);
  assert.equal(await page.getByRole("button", { name: "Retry" }).isVisible(), false);
  await page.reload();
  assert.deepEqual(await shownOrder(page), ["Green noon", "Blue dusk", "Red dawn"]);
  await page.close();
});

test("an entry's caption is saved in place and shown on the album page", async () => {
  need(album);
  const page = await context.newPage();
  await page.goto(`/me/albums/${album}`);
  const entry = page.locator(`[data-entry][data-image="${ids["Blue dusk"]}"]`);
  await entry.locator("summary").click();
  await entry.getByLabel("Title in the album").fill("The evening one");
  await entry.getByLabel("Description in the album").fill("Taken last.");
  await page.evaluate(() => {
    window.notReloaded = true;
  });
  await entry.getByRole("button", { name: "Save caption" }).click();
  await waitSaved(page);
  assert.equal(await page.evaluate(() => window.notReloaded), true, "saved without a reload");

  await page.goto(`/a/${album}`);
  const titlesShown = (await page.locator(".album-entry-title").allTextContents()).map((t) => t.trim());
  assert.deepEqual(titlesShown, ["Untitled", "The evening one", "Untitled"]);
  assert.equal(await page.locator(".album-page").getByText("position", { exact: false }).count(), 0, "no raw positions");
  assert.equal(await page.getByRole("link", { name: "Edit album" }).getAttribute("href"), `/me/albums/${album}`);
  assert.equal(await page.getByLabel("Link to this album").inputValue(), `${baseURL}/a/${album}`);
  await page.close();
});

test("the lightbox pages through the album by keys and buttons and gives the focus back", async () => {
  need(album);
  const page = await context.newPage();
  await page.goto(`/a/${album}`);
  const box = page.locator("[data-lightbox]");
  const count = page.locator("[data-lightbox-count]");
  const links = page.locator("a.album-entry-link");
  await links.nth(1).click();
  await box.waitFor();
  assert.equal(await count.textContent(), "2 of 3");
  assert.equal(await page.locator("[data-lightbox-caption]").textContent(), "The evening one");
  assert.match(await page.locator("[data-lightbox-image]").getAttribute("src"), new RegExp(`^/${ids["Blue dusk"]}_`));
  assert.equal(await page.evaluate(() => document.activeElement.dataset.lightboxClose !== undefined), true);
  await page.keyboard.press("ArrowRight");
  assert.equal(await count.textContent(), "3 of 3");
  await page.keyboard.press("ArrowRight");
  assert.equal(await count.textContent(), "1 of 3", "past the last comes the first");
  await page.keyboard.press("ArrowLeft");
  assert.equal(await count.textContent(), "3 of 3");
  await page.getByRole("button", { name: "Previous" }).click();
  assert.equal(await count.textContent(), "2 of 3");
  // Tab stays inside the dialog.
  for (let i = 0; i < 6; ++i) await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest("[data-lightbox]"))), true);
  await page.keyboard.press("Escape");
  await box.waitFor({ state: "hidden" });
  assert.equal(
    await page.evaluate(() => document.activeElement === document.querySelectorAll("a.album-entry-link")[1]),
    true,
    "focus is back on the entry the lightbox was opened from",
  );
  await links.nth(0).click();
  await box.waitFor();
  await page.screenshot({ path: join(output, "album-lightbox.png") });
  await page.getByRole("button", { name: "Close" }).click();
  await box.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement === document.querySelector("a.album-entry-link")), true);
  await page.close();
});

test("without scripts every action is a plain form that comes back to the page", async () => {
  need(album);
  const plain = await newContext({ javaScriptEnabled: false });
  const page = await plain.newPage();
  await page.goto(`/me/albums/${album}`);
  assert.deepEqual(await shownOrder(page), ["Green noon", "Blue dusk", "Red dawn"]);
  await Promise.all([
    page.waitForURL(`/me/albums/${album}`),
    page.locator("[data-entry]").first().getByRole("button", { name: /^Later/ }).click(),
  ]);
  assert.deepEqual(await shownOrder(page), ["Blue dusk", "Green noon", "Red dawn"]);
  await Promise.all([
    page.waitForURL(`/me/albums/${album}`),
    page.locator(`[data-entry][data-image="${ids["Red dawn"]}"]`).getByRole("button", { name: /^Earlier/ }).click(),
  ]);
  assert.deepEqual(await shownOrder(page), ["Blue dusk", "Red dawn", "Green noon"]);

  const entry = page.locator(`[data-entry][data-image="${ids["Green noon"]}"]`);
  await entry.locator("summary").click();
  await entry.getByLabel("Title in the album").fill("Midday");
  await Promise.all([page.waitForURL(`/me/albums/${album}`), entry.getByRole("button", { name: "Save caption" }).click()]);
  assert.equal(await page.locator(`[data-entry][data-image="${ids["Green noon"]}"]`).getByLabel("Title in the album").inputValue(), "Midday");

  await page.getByLabel("Title", { exact: true }).fill("Three colours, renamed");
  await Promise.all([page.waitForURL(`/me/albums/${album}`), page.getByRole("button", { name: "Save", exact: true }).click()]);
  assert.equal((await page.locator("h1").textContent()).trim(), "Edit “Three colours, renamed”");

  await Promise.all([
    page.waitForURL(`/me/albums/${album}`),
    page.locator(`[data-entry][data-image="${ids["Red dawn"]}"]`).getByRole("button", { name: /^Remove/ }).click(),
  ]);
  assert.deepEqual(await shownOrder(page), ["Blue dusk", "Green noon"]);
  await page.getByLabel("Red dawn").check();
  await Promise.all([page.waitForURL(`/me/albums/${album}`), page.getByRole("button", { name: "Add selected" }).click()]);
  assert.deepEqual(await shownOrder(page), ["Blue dusk", "Green noon", "Red dawn"]);

  // The image page adds to an album and comes back to the image, which then lists it.
  await page.goto("/me/albums/");
  await page.getByLabel("Title").fill("Second album");
  await Promise.all([page.waitForURL(/\/me\/albums\/[\w-]{6}$/), page.getByRole("button", { name: "Create album" }).click()]);
  await page.goto(`/i/${ids["Red dawn"]}`);
  await page.getByText("Add to album").click();
  await page.getByLabel("Album", { exact: true }).selectOption({ label: "Second album" });
  await Promise.all([page.waitForURL(`/i/${ids["Red dawn"]}`), page.getByRole("button", { name: "Add", exact: true }).click()]);
  assert.deepEqual(
    (await page.locator(".albums-panel a").allTextContents()).map((t) => t.trim()).sort(),
    ["Second album", "Three colours, renamed"],
  );
  await plain.close();
});

test("deleting the album leaves its images", async () => {
  need(album);
  const page = await context.newPage();
  await page.goto(`/me/albums/${album}`);
  await page.getByText("Delete this album…").click();
  await Promise.all([page.waitForURL("/me/albums/"), page.getByRole("button", { name: "Delete album" }).click()]);
  assert.equal(await page.locator(`a[href="/me/albums/${album}"]`).count(), 0);
  await page.goto("/me/images/");
  for (const title of titles) assert.equal(await page.getByLabel(`Select ${title}`).count(), 1, `${title} stays`);
  const gone = await context.request.get(`/a/${album}`);
  assert.equal(gone.status(), 404);

  // The multi-select's delete removes what is selected, as each image's own page would.
  await page.getByLabel("Select Green noon").check();
  await page.getByText("Delete the selected images…").click();
  await Promise.all([page.waitForURL("/me/images/"), page.getByRole("button", { name: "Delete selected" }).click()]);
  assert.equal(await page.getByLabel("Select Green noon").count(), 0);
  assert.equal(await page.getByLabel("Select Red dawn").count(), 1);
  assert.equal((await context.request.get(`/${ids["Green noon"]}_s`)).status(), 404, "its files went too");
  await page.close();
});
