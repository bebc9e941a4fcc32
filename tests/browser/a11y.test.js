// Accessibility of every page, in light and dark and at a desktop and a phone width: axe-core
// finds no violation and nothing scrolls sideways. Then three things axe cannot judge: the focus
// ring of a large image is drawn whole, times name their zone, and the list says what was just
// deleted without ever reading that text as markup.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { launchBrowser, requiredEnv } from "./harness.js";
import { encodePng, gradient, rings } from "./pictures.js";

const baseURL = requiredEnv("TAVO_BROWSER_BASE_URL");
const output = requiredEnv("TAVO_BROWSER_OUTPUT");
const work = requiredEnv("TAVO_BROWSER_WORK");
const databaseUrl = requiredEnv("TAVO_TEST_DATABASE_URL");
const psqlBinary = join(process.env.TAVO_TEST_PG_BINDIR ?? "", "psql");
const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

const subject = `a11y-${process.pid}-${Date.now()}`;
const headers = { "X-Auth-Subject": subject, "X-Auth-Username": "Access Tester", "X-Auth-Roles": "admin" };
const schemes = ["light", "dark"];
const widths = [1280, 375];
// A zone no test machine is likely to be in, with a quarter-hour offset.
const viewerZone = "Asia/Kathmandu";

// Titles as an attacker or a careless user gives them: markup, and one long unbroken word.
const markupTitle = '<b>x</b> & "quoted" <img src=x onerror=alert(1)>';
const longTitle = `Wide${"W".repeat(150)}`;

let browser;
let context;
const pageErrors = [];
const pictures = {};
// Not among the pictures: it is sent through the upload page alone.
let refusedFile;
// Ids of the uploads by name; filled by the first test.
const uploaded = {};
const album = `a11y${process.pid}${Date.now()}`;

before(async () => {
  mkdirSync(output, { recursive: true });
  const folder = join(work, `a11y-pictures-${process.pid}`);
  mkdirSync(folder, { recursive: true });
  pictures.wide = join(folder, "wide.png");
  writeFileSync(pictures.wide, encodePng(900, 400, gradient));
  pictures.tall = join(folder, "tall.png");
  writeFileSync(pictures.tall, encodePng(300, 700, rings));
  pictures.doomed = join(folder, "doomed.png");
  writeFileSync(pictures.doomed, encodePng(200, 200, gradient));
  // Not an image: the backend refuses it, so it shows every "not processed" state there is.
  refusedFile = join(folder, "notes.txt");
  writeFileSync(refusedFile, "plain words, not pixels\n");

  browser = await launchBrowser();
  context = await newContext();
});

after(async () => {
  await context?.close();
  await browser?.close();
});

async function newContext(options = {}) {
  const created = await browser.newContext({
    baseURL,
    viewport: { width: 1280, height: 900 },
    locale: "en-US",
    timezoneId: viewerZone,
    reducedMotion: "reduce", // no colour half-way through a transition when the scheme changes
    extraHTTPHeaders: headers,
    ...options,
  });
  created.setDefaultTimeout(20_000);
  created.on("page", (page) => page.on("pageerror", (error) => pageErrors.push(`${page.url()}: ${error.message}`)));
  return created;
}

test("images for the pages: uploaded, processed and titled", async () => {
  for (const [name, path] of Object.entries(pictures)) uploaded[name] = await upload(path);
  await setTitle(uploaded.tall, longTitle, "A tall picture whose title is one long word.");
  await setTitle(uploaded.doomed, markupTitle, "");
  psql(
    `INSERT INTO albums (id, owner, title, description, created_at)
       VALUES (:'album', :'owner', 'Accessible album', 'Both pictures, in order.', now());
     INSERT INTO album_images (album, image, title, description, position)
       VALUES (:'album', :'wide', 'The wide one', 'Placed first.', 1),
              (:'album', :'tall', :'long', 'Its title is one long word.', 2);`,
    { album, owner: subject, wide: uploaded.wide, tall: uploaded.tall, long: longTitle },
  );
});

test("every page has no axe violation and no sideways scroll, light and dark, wide and narrow", async () => {
  need(uploaded.wide && uploaded.tall && uploaded.doomed);
  const problems = [];
  const page = await context.newPage();

  await page.goto("/upload/");
  problems.push(...(await audit(page, "upload page")));

  await page.locator("[data-file-input]").setInputFiles([pictures.wide]);
  await page.locator(".upload-item.is-done, .upload-item.is-failed").waitFor({ timeout: 30_000 });
  assert.deepEqual(await page.locator(".upload-item.is-failed").allTextContents(), [], "the upload through the page");
  problems.push(...(await audit(page, "upload page after an upload")));

  await page.locator("[data-file-input]").setInputFiles([refusedFile]);
  await page.locator(".upload-item.is-failed").waitFor({ timeout: 30_000 });
  problems.push(...(await audit(page, "upload page with a refused file")));

  await page.goto("/me/images/");
  assert.ok((await page.locator(".image-grid .card").count()) >= 3, "the list shows the uploads");
  const refused = await page.locator(".card-link", { hasText: "notes.txt" }).first().getAttribute("href");
  problems.push(...(await audit(page, "image list")));
  await page.locator(".admin-menu > summary").click();
  problems.push(...(await audit(page, "image list with the admin panel open")));

  await page.goto(`/i/${uploaded.tall}`);
  // The forms are part of the page too: open them so that they are audited, and save once for
  // the status line.
  for (const summary of await page.locator("details.disclosure > summary").all()) await summary.click();
  await page.getByRole("button", { name: "Save" }).click();
  await page.locator("[data-edit-status]", { hasText: "Saved." }).waitFor();
  problems.push(...(await audit(page, "image page")));

  await page.goto(`/a/${album}`);
  problems.push(...(await audit(page, "album page")));
  await page.locator("a.album-entry-link").first().click();
  await page.locator("[data-lightbox]").waitFor();
  problems.push(...(await audit(page, "album page with the lightbox open")));

  await page.goto("/me/albums/");
  problems.push(...(await audit(page, "album list")));
  await page.goto(`/me/albums/${album}`);
  for (const summary of await page.locator("details.disclosure > summary").all()) await summary.click();
  await page.locator("[data-handle]").first().focus();
  await page.keyboard.press("ArrowRight");
  await page.locator('[data-save-state][data-state="saved"]').waitFor();
  problems.push(...(await audit(page, "album editor")));

  // The list above already held the refused file's card in its processing state.
  if (refused) {
    await page.goto(refused);
    problems.push(...(await audit(page, "image page of a file that was not processed")));
  } else {
    problems.push("the refused upload's card links to no image page");
  }

  await page.goto(`/i/${uploaded.doomed}`);
  await page.getByText("Delete this image…").click();
  await Promise.all([page.waitForURL(/\/me\/images\/?$/), page.getByRole("button", { name: "Delete permanently" }).click()]);
  await page.locator("[data-deleted-notice]").filter({ hasText: "Deleted" }).waitFor();
  uploaded.doomed = null;
  problems.push(...(await audit(page, "image list after a delete")));

  await page.close();
  assert.deepEqual(problems, [], `\n${problems.join("\n")}`);
});

test("the focus ring of the large image and of album images is drawn whole", async () => {
  need(uploaded.wide && uploaded.tall);
  const page = await context.newPage();
  const cases = [
    { path: `/i/${uploaded.wide}`, selector: ".image-view-link" },
    { path: `/i/${uploaded.tall}`, selector: ".image-view-link" },
    { path: `/a/${album}`, selector: ".album-entry-link" },
  ];
  const problems = [];
  for (const c of cases) {
    for (const width of widths) {
      for (const colorScheme of schemes) {
        await page.setViewportSize({ width, height: 900 });
        await page.emulateMedia({ colorScheme });
        await page.goto(c.path);
        await page.locator(`${c.selector} img`).first().evaluate((img) => img.decode().catch(() => {}));
        await tabTo(page, c.selector);
        const ring = await page.locator(c.selector).first().evaluate(measureRing);
        const where = `${c.path} ${c.selector} at ${width} px, ${colorScheme}`;
        if (!ring.focusVisible) problems.push(`${where}: not :focus-visible after Tab`);
        if (ring.width < 2) problems.push(`${where}: the ring is ${ring.style} ${ring.width} px`);
        for (const clip of ring.clipped) problems.push(`${where}: the ring is cut by ${clip}`);
        for (const [against, ratio] of Object.entries(ring.contrast)) {
          if (ratio < 3) problems.push(`${where}: the ring has contrast ${ratio.toFixed(2)} against ${against}`);
        }
      }
    }
  }
  await page.close();
  assert.deepEqual(problems, [], `\n${problems.join("\n")}`);
});

test("times carry a valid datetime and show the reader's zone, or the server's offset without scripts", async () => {
  need(uploaded.wide);
  const paths = ["/me/images/", `/i/${uploaded.wide}`, `/a/${album}`];
  const zoneFormat = new Intl.DateTimeFormat("en-US", {
    timeZone: viewerZone,
    hourCycle: "h23",
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });

  const page = await context.newPage();
  const plainContext = await newContext({ javaScriptEnabled: false });
  const plainPage = await plainContext.newPage();
  try {
    for (const path of paths) {
      await page.goto(path);
      const shown = await page.locator("time").evaluateAll((times) =>
        times.map((time) => ({ datetime: time.getAttribute("datetime"), text: time.textContent.trim() })),
      );
      assert.ok(shown.length > 0, `${path} shows a time`);
      for (const { datetime, text } of shown) {
        const instant = parseRfc3339(datetime);
        assert.ok(instant, `${path}: datetime ${JSON.stringify(datetime)} is RFC 3339 with an offset`);
        assert.match(text, /GMT\+5:45/, `${path}: ${JSON.stringify(text)} names the reader's zone`);
        // The hour and minute in the reader's zone, whatever the locale's clock style.
        const parts = Object.fromEntries(zoneFormat.formatToParts(instant).map((p) => [p.type, p.value]));
        const hour = Number(parts.hour);
        const clock = /PM/.test(text) || /AM/.test(text) ? `${hour % 12 || 12}:${parts.minute}` : `${parts.hour}:${parts.minute}`;
        assert.ok(text.replace(/\s+/g, " ").includes(clock), `${path}: ${JSON.stringify(text)} shows ${clock} for ${datetime}`);
        assert.ok(text.includes(parts.year), `${path}: ${JSON.stringify(text)} shows the year ${parts.year}`);
      }

      await plainPage.goto(path);
      const fallback = await plainPage.locator("time").evaluateAll((times) =>
        times.map((time) => ({ datetime: time.getAttribute("datetime"), text: time.textContent.trim() })),
      );
      assert.equal(fallback.length, shown.length);
      for (const { datetime, text } of fallback) {
        // The server's text is the datetime's own local fields with its offset.
        const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}):\d{2}(?:\.\d+)?(Z|[+-]\d{2}:\d{2})$/.exec(datetime);
        assert.ok(m, `${path}: datetime ${JSON.stringify(datetime)}`);
        const offset = m[3] === "Z" ? "UTC" : m[3].replace(":", "");
        assert.equal(text, `${m[1]} ${m[2]} ${offset}`, `${path}: the text without scripts`);
      }
    }
  } finally {
    await page.close();
    await plainContext.close();
  }
});

test("after a delete the list names the image, as text, once", async () => {
  const id = await upload(pictures.doomed);
  const title = '<b>x</b><script>window.injected = true</script> "&amp;"';
  await setTitle(id, title, "");
  const page = await context.newPage();
  await page.goto(`/i/${id}`);
  await page.getByText("Delete this image…").click();
  await Promise.all([page.waitForURL(/\/me\/images\/?$/), page.getByRole("button", { name: "Delete permanently" }).click()]);
  assert.equal(await page.locator(`a[href="/i/${id}"]`).count(), 0, "the image is gone from the list");

  const notice = page.locator("[data-deleted-notice]");
  await notice.filter({ hasText: "Deleted" }).waitFor();
  assert.equal(await notice.textContent(), `Deleted ${title}`);
  assert.equal(await notice.getAttribute("role"), "status", "a polite live region");
  assert.equal(await notice.evaluate((element) => element.children.length), 0, "no markup was made of the title");
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.equal(new URL(page.url()).search, "", "nothing of the title is in the URL");
  await page.screenshot({ path: join(output, "a11y-list-after-delete.png"), fullPage: true });

  await page.reload();
  assert.equal(await notice.textContent(), "", "a reload does not repeat the note");

  // A note left behind by a delete that did not happen (the image is still listed), or one from
  // long ago, is not shown either; and nothing in a URL can make one.
  need(uploaded.wide);
  const cases = [
    { name: "the image is still listed", note: { id: uploaded.wide, title: "still here", at: "now" } },
    { name: "too old", note: { id: "gone", title: "old", at: Date.now() - 3_600_000 } },
    { name: "not a note", note: "Deleted everything" },
  ];
  for (const c of cases) {
    await page.evaluate((note) => {
      if (note.at === "now") note.at = Date.now();
      sessionStorage.setItem("tavo.deleted", JSON.stringify(note));
    }, c.note);
    await page.goto("/me/images/?deleted=forged&title=forged");
    assert.equal(await notice.textContent(), "", c.name);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("tavo.deleted")), null, `${c.name}: the note is used up`);
  }
  await page.close();
});

test("no page threw a script error", () => {
  assert.deepEqual(pageErrors, []);
});

// --- helpers ---

function need(condition) {
  if (!condition) throw new Error("an earlier test did not get this far");
}

// Uploads a file as the page would and waits for the answer, which comes once it is processed.
async function upload(path) {
  const name = path.split("/").pop();
  const answer = await context.request.post("/upload/", {
    headers: { Accept: "application/json" },
    multipart: { file: { name, mimeType: "image/png", buffer: readFileSync(path) } },
    timeout: 30_000,
  });
  assert.equal(answer.status(), 200, `upload of ${name}`);
  const body = await answer.json();
  const result = Array.isArray(body) ? body[0] : body;
  assert.equal(result?.success, true, `upload of ${name}: ${JSON.stringify(body)}`);
  return result.id;
}

async function setTitle(id, title, description) {
  const answer = await context.request.post(`/i/${id}`, {
    form: { action: "update", title, description, from_js: "true" },
  });
  assert.equal(await answer.text(), "true", `title of ${id}`);
}

// axe-core over the page in each colour scheme and width; returns one line per problem.
async function audit(page, name) {
  const problems = [];
  await page.addScriptTag({ path: axePath });
  for (const width of widths) {
    await page.setViewportSize({ width, height: 900 });
    for (const colorScheme of schemes) {
      await page.emulateMedia({ colorScheme, reducedMotion: "reduce" });
      const where = `${name} at ${width} px, ${colorScheme}`;
      const { rules, violations } = await page.evaluate(async () => {
        const results = await window.axe.run(document, { resultTypes: ["violations"] });
        return {
          rules: results.passes.length + results.violations.length,
          violations: results.violations.map((v) => ({
            id: v.id,
            impact: v.impact,
            help: v.help,
            nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary?.replace(/\s+/g, " ") ?? ""}`),
          })),
        };
      });
      // A run that checked next to nothing would pass any page.
      if (rules < 20) problems.push(`${where}: axe applied only ${rules} rules`);
      for (const v of violations) {
        problems.push(`${where}: ${v.id} (${v.impact}) ${v.help}\n    ${v.nodes.join("\n    ")}`);
      }
      const scroll = await page.evaluate(() => ({
        content: document.documentElement.scrollWidth,
        view: document.documentElement.clientWidth,
        widest: [...document.querySelectorAll("body *")]
          .filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
          .slice(0, 3)
          .map((e) => `${e.tagName.toLowerCase()}${e.className ? `.${String(e.className).split(" ").join(".")}` : ""}`),
      }));
      if (scroll.content > scroll.view) {
        problems.push(`${where}: scrolls sideways, ${scroll.content} px of content in ${scroll.view} px (${scroll.widest.join(", ")})`);
      }
    }
  }
  return problems;
}

// Presses Tab until the element has the focus, as a keyboard user would reach it.
async function tabTo(page, selector) {
  for (let i = 0; i < 30; i += 1) {
    await page.keyboard.press("Tab");
    if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
  }
  throw new Error(`Tab never reached ${selector}`);
}

// Runs in the page: where the focus ring of the element lies, what clips it, and its contrast
// against the backgrounds it is drawn over.
function measureRing(element) {
  const style = getComputedStyle(element);
  const width = style.outlineStyle === "none" ? 0 : Number.parseFloat(style.outlineWidth);
  const offset = Number.parseFloat(style.outlineOffset) || 0;
  const box = element.getBoundingClientRect();
  const reach = width + offset;
  const ring = { left: box.left - reach, top: box.top - reach, right: box.right + reach, bottom: box.bottom + reach };
  const clipped = [];
  for (let node = element.parentElement; node; node = node.parentElement) {
    const s = getComputedStyle(node);
    if (s.overflowX === "visible" && s.overflowY === "visible") continue;
    const r = node.getBoundingClientRect();
    // The padding box, where overflow is cut.
    const clip = {
      left: r.left + node.clientLeft,
      top: r.top + node.clientTop,
      right: r.left + node.clientLeft + node.clientWidth,
      bottom: r.top + node.clientTop + node.clientHeight,
    };
    if (node === document.documentElement || node === document.body) {
      clip.left = 0;
      clip.top = -Infinity;
      clip.right = document.documentElement.clientWidth;
      clip.bottom = Infinity;
    }
    const sides = ["left", "top"].filter((side) => ring[side] < clip[side] - 0.5);
    sides.push(...["right", "bottom"].filter((side) => ring[side] > clip[side] + 0.5));
    const round = (r) => ["left", "top", "right", "bottom"].map((side) => Math.round(r[side])).join(" ");
    if (sides.length) {
      const name = `${node.tagName.toLowerCase()}${node.className ? `.${node.className}` : ""}`;
      clipped.push(`${name} (${sides.join(", ")}: ring ${round(ring)}, clip ${round(clip)})`);
    }
  }
  if (ring.left < 0 || ring.right > document.documentElement.clientWidth) clipped.push("the viewport");

  const rgb = (text) => (text.match(/[\d.]+/g) ?? []).slice(0, 4).map(Number);
  const luminance = ([r, g, b]) => {
    const channel = (c) => {
      const v = c / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  // The first opaque background at or above a node.
  const backgroundOf = (start) => {
    for (let node = start; node; node = node.parentElement) {
      const colour = rgb(getComputedStyle(node).backgroundColor);
      if (colour.length === 3 || (colour.length === 4 && colour[3] > 0.99)) return colour.slice(0, 3);
    }
    return [255, 255, 255];
  };
  const outline = rgb(style.outlineColor).slice(0, 3);
  const contrast = {};
  // Drawn inside the link, the ring lies over the link's own background; outside, over its
  // parent's and, where it leaves the parent, over what lies behind that.
  if (offset < 0) contrast["the link"] = ratio(outline, backgroundOf(element));
  else {
    contrast[element.parentElement.className || "the parent"] = ratio(outline, backgroundOf(element.parentElement));
    const outer = element.parentElement.parentElement;
    contrast[outer.className || "the page"] = ratio(outline, backgroundOf(outer));
  }
  return { focusVisible: element.matches(":focus-visible"), style: style.outlineStyle, width, clipped, contrast };
}

function parseRfc3339(text) {
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/.test(text ?? "")) return null;
  const instant = new Date(text.replace(/(\.\d{3})\d+/, "$1"));
  return Number.isNaN(instant.getTime()) ? null : instant;
}

// Runs SQL against the test database; values go in as psql variables, quoted by psql.
function psql(sql, variables) {
  const args = [databaseUrl, "-X", "-q", "-v", "ON_ERROR_STOP=1"];
  for (const [name, value] of Object.entries(variables)) args.push("-v", `${name}=${value}`);
  execFileSync(psqlBinary, args, { input: sql, stdio: ["pipe", "inherit", "inherit"] });
}
