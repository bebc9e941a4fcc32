// The notice a caller without identity gets in the site bar: there on every page, readable in
// both colour schemes and on a narrow screen, linking to a page that explains it; absent once the
// proxy names a subject.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { launchBrowser, requiredEnv } from "./harness.js";

const baseURL = requiredEnv("TAVO_BROWSER_BASE_URL");
const output = requiredEnv("TAVO_BROWSER_OUTPUT");
const notice = "Not signed in: requests reach the service without identity headers";
const pages = ["/me/images/", "/upload/"];
const layouts = [
  { name: "wide", viewport: { width: 1280, height: 900 } },
  { name: "narrow", viewport: { width: 375, height: 740 } },
];

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

async function contextFor(options) {
  const context = await browser.newContext({ baseURL, ...options });
  context.setDefaultTimeout(20_000);
  return context;
}

// The WCAG contrast ratio of the element's text against the background it stands on (the first
// ancestor with an opaque one), computed in the page.
function contrastOf(locator) {
  return locator.evaluate((element) => {
    const rgb = (value) => value.match(/[\d.]+/g).map(Number);
    const luminance = ([r, g, b]) => {
      const channel = (c) => {
        const s = c / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    let backdrop = element;
    while (backdrop) {
      const parts = rgb(getComputedStyle(backdrop).backgroundColor);
      if (parts.length < 4 || parts[3] === 1) break;
      backdrop = backdrop.parentElement;
    }
    const back = luminance(rgb(getComputedStyle(backdrop ?? document.body).backgroundColor));
    const fore = luminance(rgb(getComputedStyle(element).color));
    return (Math.max(back, fore) + 0.05) / (Math.min(back, fore) + 0.05);
  });
}

for (const colorScheme of ["light", "dark"]) {
  for (const layout of layouts) {
    test(`without identity every page says so (${colorScheme}, ${layout.name})`, async () => {
      const context = await contextFor({ viewport: layout.viewport, colorScheme });
      const page = await context.newPage();
      for (const path of pages) {
        await page.goto(path);
        const note = page.getByRole("note");
        await note.waitFor();
        assert.ok((await note.textContent()).replace(/\s+/g, " ").includes(notice), `${path}: ${await note.textContent()}`);
        assert.equal(await page.locator(".user").count(), 0, `${path} names no one`);
        // Inside the page's banner landmark, so it is found where the site bar is.
        assert.equal(await page.locator("header.site-header [role=note]").count(), 1);

        const text = note.locator("p");
        const link = note.getByRole("link", { name: "Identity and the proxy" });
        for (const [what, locator] of [["text", text], ["link", link]]) {
          const ratio = await contrastOf(locator);
          assert.ok(ratio >= 4.5, `${path}: the notice's ${what} has contrast ${ratio.toFixed(2)}`);
        }
        // Nothing of the site bar runs off a narrow screen.
        const overflow = await page.evaluate(() => {
          const header = document.querySelector("header.site-header");
          let right = 0;
          for (const element of header.querySelectorAll("*")) right = Math.max(right, element.getBoundingClientRect().right);
          return right - window.innerWidth;
        });
        assert.ok(overflow <= 0.5, `${path}: the site bar is ${overflow} px wider than the window`);
        const box = await note.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= layout.viewport.width + 0.5, `${path}: the notice fits`);
      }
      await page.screenshot({ path: join(output, `identity-notice-${colorScheme}-${layout.name}.png`) });

      // The link leads to a page the service serves, which explains what to do.
      await page.getByRole("note").getByRole("link", { name: "Identity and the proxy" }).click();
      await page.waitForURL("**/assets/identity.html");
      assert.equal(await page.getByRole("heading", { level: 1 }).textContent(), "Identity and the proxy");
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the explanation is ${overflow} px wider than the window`);
      await page.getByRole("link", { name: "My images" }).first().click();
      await page.waitForURL("**/me/images/");
      await context.close();
    });
  }
}

test("a caller with a subject sees no notice", async () => {
  const subject = `identity-${process.pid}-${Date.now()}`;
  const context = await contextFor({
    viewport: layouts[0].viewport,
    extraHTTPHeaders: { "X-Auth-Subject": subject, "X-Auth-Username": "Identity Tester" },
  });
  const page = await context.newPage();
  for (const path of pages) {
    await page.goto(path);
    assert.equal(await page.getByRole("note").count(), 0, `${path} has no notice`);
    assert.equal(await page.locator(".user strong").textContent(), "Identity Tester");
  }
  await context.close();
});
