// The image list's multi-select: says how many images are selected, keeps the batch buttons off
// while none is, and asks for a new album's title only when a new album is chosen (left empty,
// the album is untitled). The form
// works as it is without this script.
"use strict";

(() => {
  const form = document.querySelector("[data-batch-form]");
  if (!form) return;
  const boxes = [...form.querySelectorAll("[data-select]")];
  const count = form.querySelector("[data-selected-count]");
  const buttons = [...form.querySelectorAll('button[name="action"]')];
  const album = form.elements.album;
  const title = form.elements.title;

  function update() {
    const selected = boxes.filter((box) => box.checked).length;
    count.textContent = selected === 0 ? "Select images to add or delete them." : selected === 1 ? "1 image selected." : `${selected} images selected.`;
    for (const button of buttons) button.disabled = selected === 0;
    title.closest(".field").hidden = album.value !== "";
  }
  form.addEventListener("change", update);
  update();
})();
