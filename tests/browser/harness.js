// What every browser test file needs: the settings ./run exports, and Chromium launched the one
// way the suite runs it. Each test file launches its own browser, so files run side by side.
import { accessSync, constants } from "node:fs";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

export function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; start the tests with tests/browser/run`);
  return value;
}

export function findChromium() {
  if (process.env.TAVO_CHROMIUM) return process.env.TAVO_CHROMIUM;
  for (const folder of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(folder, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("no chromium on PATH; install it or set TAVO_CHROMIUM");
}

export function launchBrowser() {
  const isRoot = process.getuid?.() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Chromium refuses to start as root with its sandbox; everyone else keeps it.
    chromiumSandbox: !isRoot,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-proxy-server",
    ],
  });
}

// Waits for the image to load (failing if it does not) and tells its box in CSS pixels, the file
// the browser chose with that file's own pixel size, and the srcset it chose from.
export async function shownImage(locator) {
  await locator.scrollIntoViewIfNeeded();
  return locator.evaluate(async (img) => {
    await new Promise((resolve, reject) => {
      const settle = () => (img.naturalWidth > 0 ? resolve() : reject(new Error(`${img.currentSrc} did not load`)));
      if (img.complete) settle();
      else {
        img.addEventListener("load", settle, { once: true });
        img.addEventListener("error", settle, { once: true });
      }
    });
    const probe = new Image();
    probe.src = img.currentSrc;
    await probe.decode();
    const box = img.getBoundingClientRect();
    const candidates = (img.getAttribute("srcset") ?? "")
      .split(",")
      .map((entry) => entry.trim().split(/\s+/))
      .filter((parts) => parts.length === 2)
      .map(([url, width]) => ({ path: new URL(url, document.baseURI).pathname, width: Number.parseInt(width, 10) }));
    return {
      box: { width: Math.round(box.width), height: Math.round(box.height) },
      path: new URL(img.currentSrc).pathname,
      file: { width: probe.naturalWidth, height: probe.naturalHeight },
      candidates,
    };
  });
}
