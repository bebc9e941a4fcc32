// Image sizes in a real browser: a 400×300 upload shows at 400×300 CSS pixels on its page and
// through its HTML embed code, at device pixel ratios 1 and 2, from a file the browser had good
// reason to pick; "sizes" says the width the layout gives an image; and an upload that is no
// image shows its processing state, with no broken image and nothing to embed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { launchBrowser, requiredEnv, shownImage } from "./harness.js";
import { encodePng, gradient } from "./pictures.js";

const baseURL = requiredEnv("TAVO_BROWSER_BASE_URL");
const databaseUrl = requiredEnv("TAVO_TEST_DATABASE_URL");
const psqlBinary = join(process.env.TAVO_TEST_PG_BINDIR ?? "", "psql");

const subject = `sizes-${process.pid}-${Date.now()}`;
const headers = { "X-Auth-Subject": subject, "X-Auth-Username": "Size Tester" };

let browser;
const contexts = {};
const pageErrors = [];
const uploads = {};

before(async () => {
  browser = await launchBrowser();
  for (const ratio of [1, 2]) {
    const context = await browser.newContext({
      baseURL,
      viewport: { width: 1280, height: 900 },
      deviceScaleFactor: ratio,
      extraHTTPHeaders: headers,
    });
    context.setDefaultTimeout(20_000);
    context.on("page", (page) => page.on("pageerror", (error) => pageErrors.push(`${page.url()}: ${error.message}`)));
    contexts[ratio] = context;
  }
  const request = contexts[1].request;
  uploads.small = await upload(request, "small.png", "image/png", encodePng(400, 300, gradient));
  uploads.wide = await upload(request, "wide.png", "image/png", encodePng(1600, 900, gradient));
  uploads.text = await upload(request, "notes.txt", "text/plain", Buffer.from("These are notes, not a picture.\n"));
});

after(async () => {
  for (const context of Object.values(contexts)) await context.close();
  await browser?.close();
});

test("the uploads were processed as expected", () => {
  assert.equal(uploads.small.success, true, JSON.stringify(uploads.small));
  assert.equal(uploads.wide.success, true, JSON.stringify(uploads.wide));
  assert.equal(uploads.text.success, false, "a text file fails processing");
});

for (const ratio of [1, 2]) {
  test(`a 400×300 image shows at 400×300 on its page at device pixel ratio ${ratio}`, async () => {
    const page = await contexts[ratio].newPage();
    await page.goto(`/i/${uploads.small.id}`);
    const img = page.locator("img[data-image-view]");
    // The box is known before the file arrives.
    assert.equal(await img.getAttribute("width"), "400");
    assert.equal(await img.getAttribute("height"), "300");
    const shown = await shownImage(img);
    assert.deepEqual(shown.box, { width: 400, height: 300 }, "CSS pixels on the page");
    assert.deepEqual(shown.file, { width: 400, height: 300 }, `pixel size of ${shown.path}`);
    assertSensibleChoice(shown, ratio);

    // Direct links name the files' own sizes.
    const labels = (await page.locator("[data-embed-link]").allTextContents()).map((t) => t.trim());
    assert.deepEqual(labels, ["Smallest: 160 × 120, WebP", "Medium: 400 × 300, JPEG", "Largest: 400 × 300, PNG"]);
    await page.close();
  });

  test(`the HTML embed code of a 400×300 image shows it at 400×300 at device pixel ratio ${ratio}`, async () => {
    const page = await contexts[ratio].newPage();
    await page.goto(`/i/${uploads.small.id}`);
    const snippet = await page.locator("#snippet-html").inputValue();
    assert.match(snippet, /^<a href="[^"]+"><img /);
    // Another site's page holding nothing but the code.
    const elsewhere = await contexts[ratio].newPage();
    await elsewhere.setContent(`<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>${snippet}</body></html>`);
    const shown = await shownImage(elsewhere.locator("img"));
    assert.deepEqual(shown.box, { width: 400, height: 300 }, "CSS pixels where it is embedded");
    assert.deepEqual(shown.file, { width: 400, height: 300 }, `pixel size of ${shown.path}`);
    assertSensibleChoice(shown, ratio);
    await elsewhere.close();
    await page.close();
  });
}

test("sizes says the width the layout gives the image, wide and narrow", async () => {
  for (const viewport of [
    { width: 1440, height: 1000 },
    { width: 375, height: 800 },
  ]) {
    const context = await browser.newContext({ baseURL, viewport, extraHTTPHeaders: headers });
    const page = await context.newPage();
    await page.goto(`/i/${uploads.wide.id}`);
    const img = page.locator("img[data-image-view]");
    const shown = await shownImage(img);
    const claimed = await slotOf(page, await img.getAttribute("sizes"));
    // 100vw counts a scroll bar that the page's own width does not: sizes may claim that much
    // more, never less.
    const scrollbar = await page.evaluate(() => window.innerWidth - document.documentElement.clientWidth);
    const over = claimed - shown.box.width;
    assert.ok(
      over >= -1 && over <= scrollbar + 1,
      `at ${viewport.width} px the image is ${shown.box.width} px wide; sizes says ${claimed} px (scroll bar ${scrollbar} px)`,
    );
    if (viewport.width > 1200) assert.equal(shown.box.width, 1120, "at most the page's content width, 70rem");
    await context.close();
  }
});

test("an upload that is no image shows its state in the list and on its page, with nothing broken or embeddable", async () => {
  const id = uploads.text.id;
  assert.ok(id, "the failed upload still has an id");
  const page = await contexts[1].newPage();

  for (const [age, label] of [
    ["just now", "Not processed yet"],
    ["an hour ago", "Processing failed"],
  ]) {
    if (age === "an hour ago") {
      psql("UPDATE images SET created_at = created_at - interval '1 hour' WHERE id = :'id'", { id });
    }
    await page.goto("/me/images/");
    const card = page.locator(`a.card-link[href="/i/${id}"]`);
    assert.equal((await card.locator(".card-state strong").textContent()).trim(), label, `list card, ${age}`);
    assert.equal(await card.locator("img").count(), 0, `no picture on the card, ${age}`);
    await assertNoBrokenImages(page, `list, ${age}`);

    await page.goto(`/i/${id}`);
    assert.equal((await page.locator(".image-state strong").textContent()).trim(), label, `image page, ${age}`);
    assert.equal(await page.locator("main img").count(), 0, `no picture on the page, ${age}`);
    assert.equal(await page.locator("[data-embed-link]").count(), 0, `no links to files, ${age}`);
    assert.equal(await page.locator("[data-embed-snippets], [data-snippet]").count(), 0, `no embed codes, ${age}`);
    // The next step is at hand.
    assert.equal(await page.getByRole("button", { name: "Delete permanently", includeHidden: true }).count(), 1);
    await page.screenshot({ path: join(requiredEnv("TAVO_BROWSER_OUTPUT"), `image-${age === "just now" ? "pending" : "failed"}.png`), fullPage: true });
  }
  await page.close();
});

test("no page threw a script error", () => {
  assert.deepEqual(pageErrors, []);
});

// --- helpers ---

async function upload(request, name, mimeType, buffer) {
  const answer = await request.post("/upload/", { multipart: { file: { name, mimeType, buffer } } });
  assert.equal(answer.status(), 200);
  return answer.json();
}

// The browser took the narrowest file that still covers the image's box at this pixel ratio,
// or the widest there is when none does: never a larger download than the screen can show.
function assertSensibleChoice(shown, ratio) {
  const needed = shown.box.width * ratio;
  const byWidth = [...shown.candidates].sort((a, b) => a.width - b.width);
  assert.ok(byWidth.length > 0, "the image has a srcset");
  const expected = byWidth.find((candidate) => candidate.width >= needed) ?? byWidth[byWidth.length - 1];
  assert.equal(shown.path, expected.path, `at ${ratio}x for ${needed} device pixels, from ${JSON.stringify(byWidth)}`);
  assert.equal(shown.file.width, expected.width, "the srcset names the file's real width");
}

// The width in CSS pixels that a sizes attribute gives at this page's viewport: the natural
// width of an image whose only candidate is 1000 pixels wide is exactly that.
async function slotOf(page, sizesAttribute) {
  return page.evaluate(async (value) => {
    const canvas = document.createElement("canvas");
    canvas.width = 1000;
    canvas.height = 10;
    const probe = document.createElement("img");
    probe.setAttribute("sizes", value);
    probe.setAttribute("srcset", `${canvas.toDataURL("image/png")} 1000w`);
    await probe.decode();
    return probe.naturalWidth;
  }, sizesAttribute);
}

// Every image on the page, once scrolled into view, has loaded a picture.
async function assertNoBrokenImages(page, where) {
  for (const img of await page.locator("img").all()) {
    const shown = await shownImage(img).catch((error) => ({ error: error.message }));
    assert.ok(!shown.error, `${where}: ${shown.error}`);
  }
}

// Runs SQL against the test database; values go in as psql variables, quoted by psql.
function psql(sql, variables) {
  const args = [databaseUrl, "-X", "-q", "-v", "ON_ERROR_STOP=1"];
  for (const [name, value] of Object.entries(variables)) args.push("-v", `${name}=${value}`);
  execFileSync(psqlBinary, args, { input: sql, stdio: ["pipe", "inherit", "inherit"] });
}
