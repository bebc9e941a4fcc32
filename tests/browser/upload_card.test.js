// The upload page's cards when things go wrong: what each kind of failure offers (Retry only
// where it can help, Delete for a file the backend refused), a long wait for the backend with
// its counter and Cancel, and the page itself at phone widths and while files are dragged over.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, requiredEnv } from "./harness.js";
import { encodePng, gradient } from "./pictures.js";

const baseURL = requiredEnv("TAVO_BROWSER_BASE_URL");
const work = requiredEnv("TAVO_BROWSER_WORK");
const output = requiredEnv("TAVO_BROWSER_OUTPUT");

// A subject of its own: this file's uploads are the only ones in its list.
const subject = `upload-card-${process.pid}-${Date.now()}`;

const pictures = join(work, `upload-card-${process.pid}`);
const file = (name, bytes) => {
  const path = join(pictures, name);
  writeFileSync(path, bytes);
  return path;
};

let browser;
let context;
const pageErrors = [];

before(async () => {
  mkdirSync(pictures, { recursive: true });
  browser = await launchBrowser();
  context = await newContext({ width: 1280, height: 900 });
});

after(async () => {
  await context?.close();
  await browser?.close();
});

async function newContext(viewport) {
  const created = await browser.newContext({
    baseURL,
    viewport,
    extraHTTPHeaders: { "X-Auth-Subject": subject, "X-Auth-Username": "Card Tester" },
  });
  created.setDefaultTimeout(20_000);
  created.on("page", (page) => page.on("pageerror", (error) => pageErrors.push(`${page.url()}: ${error.message}`)));
  return created;
}

const png = (name, width = 96, height = 64) => file(name, encodePng(width, height, gradient));

test("a file the backend refuses offers Delete, not Retry, and Delete removes the image", async () => {
  const page = await context.newPage();
  await page.goto("/upload/");
  const answer = page.waitForResponse((response) => response.url().endsWith("/upload/") && response.request().method() === "POST");
  await page.locator("[data-file-input]").setInputFiles(file("notes.txt", "Plain words, not a picture.\n"));
  const result = await (await answer).json();
  assert.equal(result.success, false, "the worker refuses a text file");
  assert.match(result.id, /^[A-Za-z0-9_-]{6}$/, "the refusal names the stored image");
  assert.ok(await listed(result.id), "the refused file is stored and listed");

  const card = cardOf(page, "notes.txt");
  await card.locator(".upload-status", { hasText: "Failed." }).waitFor();
  assert.equal(await card.getByRole("button", { name: /^Retry/ }).count(), 0, "no Retry for a refused file");
  const remove = card.getByRole("button", { name: "Delete notes.txt", exact: true });
  assert.ok(await remove.isVisible());

  // The first press only asks; keeping it deletes nothing.
  await remove.click();
  const confirm = card.getByRole("button", { name: "Delete notes.txt permanently" });
  assert.ok(await confirm.isVisible());
  await card.getByRole("button", { name: "Keep notes.txt" }).click();
  assert.ok(await remove.isVisible());
  assert.ok(await listed(result.id), "Keep deletes nothing");

  await remove.click();
  await screenshot(page, "upload-refused");
  await confirm.click();
  await card.locator(".upload-status", { hasText: "Deleted." }).waitFor();
  assert.equal(await card.getByRole("button").count(), 0, "nothing left to press");
  assert.equal(await listed(result.id), false, "the list no longer has the image");
  assert.equal((await context.request.get(`/i/${result.id}`)).status(), 404);
  await page.close();
});

// Each way the first attempt fails, what the card offers, and whether a second attempt (the
// real upload) then goes through on the same card.
const failures = [
  {
    name: "the server answers 503",
    route: (route) => route.fulfill({ status: 503, contentType: "text/plain", body: "Service Unavailable" }),
    reason: /503/,
    retry: true,
  },
  { name: "the network fails", route: (route) => route.abort("failed"), reason: /connection ended/, retry: true },
  { name: "the connection is reset", route: (route) => route.abort("connectionreset"), reason: /connection ended/, retry: true },
  {
    name: "the server answers 500 with a page",
    route: (route) => route.fulfill({ status: 500, contentType: "text/html", body: "<h1>Internal Server Error</h1>" }),
    reason: /500/,
    retry: true,
  },
  {
    name: "the request itself is refused (413)",
    route: (route) => route.fulfill({ status: 413, contentType: "text/plain", body: "Payload Too Large" }),
    reason: /413/,
    retry: false,
  },
];

for (const failure of failures) {
  test(`when ${failure.name}, the card ${failure.retry ? "offers Retry, which uploads on the same card" : "offers no Retry"}`, async () => {
    const page = await context.newPage();
    await page.goto("/upload/");
    await page.route("**/upload/", failure.route, { times: 1 });
    const name = `retry-${failures.indexOf(failure)}.png`;
    await page.locator("[data-file-input]").setInputFiles(png(name));

    const card = cardOf(page, name);
    await card.locator(".upload-status", { hasText: "Failed." }).waitFor();
    assert.match(await card.locator(".upload-errors").textContent(), failure.reason);
    assert.equal(await card.getByRole("button", { name: /^Delete/ }).count(), 0, "nothing stored, nothing to delete");
    const retry = card.getByRole("button", { name: `Retry ${name}` });
    assert.equal(await retry.isVisible(), failure.retry);

    if (failure.retry) {
      await retry.click();
      await card.locator(".upload-status", { hasText: "Done." }).waitFor({ timeout: 30_000 });
      assert.equal(await page.locator(".upload-item").count(), 1, "the retry used the same card");
      const href = await card.getByRole("link", { name: "Open the image page" }).getAttribute("href");
      assert.ok(await listed(href.slice(3)));
    }
    await page.close();
  });
}

test("an empty file gets its explanation and neither Retry nor Delete", async () => {
  const page = await context.newPage();
  await page.goto("/upload/");
  await page.locator("[data-file-input]").setInputFiles(file("empty.png", ""));
  const card = cardOf(page, "empty.png");
  await card.locator(".upload-status", { hasText: "Failed." }).waitFor();
  assert.match(await card.locator(".upload-errors").textContent(), /The file is empty/);
  assert.equal(await card.getByRole("button").count(), 0);
  await page.close();
});

// A long wait, held two ways: by a route that keeps the request (the browser then reports no
// progress of the body at all), and by the network holding the answer after the body is out,
// as when the backend is slow. The page's clock is paused and moved by hand.
const holds = [
  {
    name: "a held route",
    file: "slow-route.png",
    status: "Waiting for the server…",
    async hold(page) {
      let release;
      const released = new Promise((resolve) => (release = resolve));
      let stored;
      const storedOnServer = new Promise((resolve) => (stored = resolve));
      await page.route("**/upload/", async (route) => {
        // An intercepted request does not carry its file on, so the same file goes to the
        // service from here: the row and file exist as they would for the page's own request.
        const response = await context.request.post("/upload/", {
          headers: { Accept: "application/json" },
          multipart: { file: { name: this.file, mimeType: "image/png", buffer: readFileSync(join(pictures, this.file)) } },
        });
        stored(await response.json());
        await released;
        await route.fulfill({ response }).catch(() => {}); // the page has given up on it
      });
      return {
        ready: () => storedOnServer,
        stored: async () => (await storedOnServer).id,
        release: async () => release(),
      };
    },
  },
  {
    name: "a slow answer",
    file: "slow-answer.png",
    status: "Processing…",
    async hold(page) {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Network.enable");
      const latency = (ms) =>
        cdp.send("Network.emulateNetworkConditions", { offline: false, latency: ms, downloadThroughput: -1, uploadThroughput: -1 });
      await latency(600_000);
      return {
        ready: (card) => card.locator(".upload-status", { hasText: "Processing…" }).waitFor(),
        // The answer is held in the browser; the service has stored the image by the time it
        // shows in the list.
        stored: async () => {
          for (let attempt = 0; attempt < 200; attempt += 1) {
            const ids = await listedNamed(this.file);
            if (ids.length > 0) return ids[0];
            await new Promise((resolve) => setTimeout(resolve, 50));
          }
          throw new Error(`${this.file} never reached the list`);
        },
        release: () => latency(0),
      };
    },
  },
];

for (const hold of holds) {
  test(`a long wait (${hold.name}) counts the seconds, offers Cancel after 10 s and leaves the image unprocessed`, async () => {
    const page = await context.newPage();
    await page.clock.install({ time: new Date("2030-01-01T12:00:00Z") });
    await page.goto("/upload/");
    await page.clock.pauseAt(new Date("2030-01-01T12:01:00Z"));
    const held = await hold.hold(page);
    await page.locator("[data-file-input]").setInputFiles(png(hold.file));
    const id = await held.stored();

    const card = cardOf(page, hold.file);
    await held.ready(card);
    const elapsed = card.locator(".upload-elapsed");
    const slow = card.getByText("Still processing: the processing service may be busy or down.");
    const cancel = card.getByRole("button", { name: /^Cancel/ });
    const announcer = page.locator('p[role="status"].visually-hidden');
    await announcer.evaluate((node) => {
      window.announced = [];
      new MutationObserver(() => window.announced.push(node.textContent)).observe(node, { childList: true, characterData: true, subtree: true });
    });
    const announced = () => page.evaluate(() => window.announced.filter((text) => !/: (queued|uploaded, processing)\.$/.test(text)));

    await page.clock.runFor(3_000);
    assert.equal(await elapsed.textContent(), "3 s elapsed");
    assert.ok(await elapsed.isVisible());
    // Read out only when asked: no live region around the counter.
    assert.equal(await elapsed.getAttribute("aria-live"), "off");
    const liveAround = '[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"], [role="log"]';
    assert.equal(await elapsed.evaluate((node, live) => node.parentElement.closest(live) === null, liveAround), true);
    assert.deepEqual(await announced(), [], "the seconds are not announced");
    assert.equal(await slow.isVisible(), false);
    assert.equal(await cancel.count(), 0);

    await page.clock.runFor(7_000);
    assert.equal(await elapsed.textContent(), "10 s elapsed");
    assert.ok(await slow.isVisible());
    assert.equal(await card.locator(".upload-status").textContent(), hold.status);
    await page.clock.runFor(5_000);
    assert.equal(await elapsed.textContent(), "15 s elapsed");
    assert.deepEqual(
      await announced(),
      [`${hold.file}: still processing after 10 seconds. The processing service may be busy or down.`],
      "one announcement of the long wait",
    );

    await screenshot(page, `upload-slow-${holds.indexOf(hold)}`);
    await cancel.click();
    await card.locator(".upload-status", { hasText: "Not processed yet." }).waitFor();
    assert.equal(await elapsed.isVisible(), false);
    assert.equal(await slow.isVisible(), false);
    assert.equal(await card.getByRole("button").count(), 0, "no Retry: the file is stored");
    await held.release();
    const link = card.getByRole("link", { name: "Open the image page" });
    assert.equal(await link.getAttribute("href"), `/i/${id}`);
    assert.ok(await listed(id), "the row stays");
    await page.close();
  });
}

test("the upload page does not scroll sideways at 375 and 320 pixels", async () => {
  for (const width of [375, 320]) {
    const narrow = await newContext({ width, height: 700 });
    const page = await narrow.newPage();
    await page.goto("/upload/");
    const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok((await overflow()) <= 0, `the empty page fits ${width} px (overflow ${await overflow()} px)`);

    // A card with a long unbroken name and a failure message.
    await page.route("**/upload/", (route) => route.fulfill({ status: 503, body: "x".repeat(300) }), { times: 1 });
    const name = `a-very-long-file-name-without-any-break-${"0123456789".repeat(4)}.png`;
    await page.locator("[data-file-input]").setInputFiles(png(name));
    await cardOf(page, name).locator(".upload-status", { hasText: "Failed." }).waitFor();
    await screenshot(page, `upload-${width}`);
    assert.ok((await overflow()) <= 0, `the page with a card fits ${width} px (overflow ${await overflow()} px)`);
    await narrow.close();
  }
});

test("dragging files over the page marks the drop zone clearly in light and dark", async () => {
  const page = await context.newPage();
  await page.emulateMedia({ reducedMotion: "reduce" }); // no transition between the two looks
  await page.goto("/upload/");
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme, reducedMotion: "reduce" });
    const idle = await zoneLook(page);
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(["x"], "dragged.png", { type: "image/png" }));
      const zone = document.querySelector("[data-drop-zone]");
      zone.dispatchEvent(new DragEvent("dragenter", { bubbles: true, cancelable: true, dataTransfer: transfer }));
    });
    assert.equal(await page.locator("[data-drop-zone]").evaluate((zone) => zone.classList.contains("is-dragover")), true);
    const over = await zoneLook(page);
    await screenshot(page, `upload-dragover-${colorScheme}`);

    assert.notDeepEqual(over.border, idle.border, `${colorScheme}: the frame changes colour`);
    assert.equal(over.borderStyle, "solid", `${colorScheme}: the frame turns solid`);
    assert.ok(over.ring, `${colorScheme}: a ring around the frame`);
    const againstPage = contrast(over.border, over.page);
    const againstFill = contrast(over.border, over.fill);
    assert.ok(againstPage >= 3, `${colorScheme}: frame against the page ${againstPage.toFixed(2)}:1`);
    assert.ok(againstFill >= 3, `${colorScheme}: frame against the zone ${againstFill.toFixed(2)}:1`);
    assert.ok(contrast(over.text, over.fill) >= 4.5, `${colorScheme}: the hint stays readable on the tint`);

    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(["x"], "dragged.png", { type: "image/png" }));
      document.dispatchEvent(new DragEvent("dragleave", { bubbles: true, cancelable: true, dataTransfer: transfer }));
    });
    assert.equal(await page.locator("[data-drop-zone]").evaluate((zone) => zone.classList.contains("is-dragover")), false);
  }
  await page.close();
});

test("no page threw a script error", () => {
  assert.deepEqual(pageErrors, []);
});

// --- helpers ---

async function screenshot(page, name) {
  await page.screenshot({ path: join(output, `${name}.png`), fullPage: true });
}

function cardOf(page, name) {
  return page.locator(".upload-item", { has: page.locator(".upload-name", { hasText: name }) });
}

// Ids of the caller's images, newest first, as the list page links them.
async function listedIds() {
  const html = await (await context.request.get("/me/images/")).text();
  return [...html.matchAll(/href="\/i\/([A-Za-z0-9_-]+)"/g)].map((match) => match[1]);
}

async function listed(id) {
  return (await listedIds()).includes(id);
}

// Ids of the caller's images whose card is titled with this name, newest first.
async function listedNamed(name) {
  const html = await (await context.request.get("/me/images/")).text();
  const cards = html.split('class="card-link"').slice(1);
  return cards.filter((card) => card.includes(`>${name}<`)).map((card) => card.match(/href="\/i\/([A-Za-z0-9_-]+)"/)?.[1]);
}

// The drop zone's frame, ring, fill and hint colour, and the page's background, as RGB: the
// browser's canvas turns any computed colour syntax into pixels.
function zoneLook(page) {
  return page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const paint = canvas.getContext("2d", { willReadFrequently: true });
    const rgb = (color) => {
      paint.clearRect(0, 0, 1, 1);
      paint.fillStyle = "#010203";
      paint.fillStyle = color;
      if (paint.fillStyle === "#010203") throw new Error(`the canvas does not take the colour ${color}`);
      paint.fillRect(0, 0, 1, 1);
      return Array.from(paint.getImageData(0, 0, 1, 1).data.slice(0, 3));
    };
    const zone = document.querySelector("[data-drop-zone]");
    const style = getComputedStyle(zone);
    const hint = zone.querySelector("[data-js-hint]");
    return {
      border: rgb(style.borderTopColor),
      borderStyle: style.borderTopStyle,
      ring: style.boxShadow !== "none",
      fill: rgb(style.backgroundColor),
      text: rgb(getComputedStyle(hint).color),
      page: rgb(getComputedStyle(document.body).backgroundColor),
    };
  });
}

function contrast(a, b) {
  const luminance = (rgb) => {
    const [r, g, b2] = rgb.map((c) => {
      const v = c / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}
