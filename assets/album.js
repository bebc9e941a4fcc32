// The album page: a full-view lightbox over its entries and the share link. A click on an entry
// (without a modifier, which keeps the link's own meaning) opens it large; Previous and Next or
// the arrow keys page through, Escape or Close ends it and focus goes back to the entry it was
// opened from. Entries without a processed file keep their plain link to the image page.
"use strict";

(() => {
  setUpShare(document.querySelector("[data-share-link]"));

  const grid = document.querySelector("[data-album-grid]");
  const box = document.querySelector("[data-lightbox]");
  if (!grid || !box) return;
  const links = [...grid.querySelectorAll("a.album-entry-link[data-full]")];
  if (links.length === 0) return;

  const image = box.querySelector("[data-lightbox-image]");
  const caption = box.querySelector("[data-lightbox-caption]");
  const text = box.querySelector("[data-lightbox-text]");
  const count = box.querySelector("[data-lightbox-count]");
  const previous = box.querySelector("[data-lightbox-previous]");
  const next = box.querySelector("[data-lightbox-next]");
  const pageLink = box.querySelector("[data-lightbox-page]");
  const close = box.querySelector("[data-lightbox-close]");
  let current = -1;
  let opener = null;

  function showAt(index) {
    current = (index + links.length) % links.length;
    const link = links[current];
    image.src = link.dataset.full;
    image.alt = link.dataset.caption ?? "";
    caption.textContent = link.dataset.caption ?? "";
    text.textContent = link.dataset.text ?? "";
    text.hidden = !link.dataset.text;
    count.textContent = `${current + 1} of ${links.length}`;
    pageLink.href = link.getAttribute("href");
    previous.disabled = next.disabled = links.length < 2;
  }

  function open(index, from) {
    opener = from;
    showAt(index);
    box.hidden = false;
    document.body.classList.add("has-lightbox");
    close.focus();
  }

  function shut() {
    box.hidden = true;
    document.body.classList.remove("has-lightbox");
    image.removeAttribute("src");
    opener?.focus();
  }

  links.forEach((link, index) => {
    link.addEventListener("click", (event) => {
      if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
      event.preventDefault();
      open(index, link);
    });
  });
  previous.addEventListener("click", () => showAt(current - 1));
  next.addEventListener("click", () => showAt(current + 1));
  close.addEventListener("click", shut);
  box.addEventListener("click", (event) => {
    if (event.target === box) shut();
  });
  box.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      shut();
    } else if (event.key === "ArrowLeft") {
      event.preventDefault();
      showAt(current - 1);
    } else if (event.key === "ArrowRight") {
      event.preventDefault();
      showAt(current + 1);
    } else if (event.key === "Tab") {
      // Focus stays in the dialog while it is open.
      const stops = [...box.querySelectorAll("button:not([disabled]), a[href]")];
      const first = stops[0];
      const last = stops[stops.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    }
  });

  function setUpShare(input) {
    if (!input) return;
    input.value = new URL(input.value, location.href).href;
    input.addEventListener("focus", () => input.select());
    const copy = document.querySelector("[data-share-copy]");
    const said = document.querySelector("[data-share-status]");
    if (!copy || !navigator.clipboard) return;
    copy.hidden = false;
    copy.addEventListener("click", async () => {
      try {
        await navigator.clipboard.writeText(input.value);
        said.textContent = "Link copied.";
      } catch {
        input.select();
        said.textContent = "Press Ctrl+C (or ⌘C) to copy the selected link.";
      }
    });
  }
})();
