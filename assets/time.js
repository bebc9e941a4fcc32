// Points in time on the pages, in the reader's own zone.
//
// The server writes each <time> in the offset the database gave it, with that offset; here the
// machine-readable datetime is shown again in the reader's zone and locale, the zone named, so
// that no reader has to work out an offset. Without scripts the server's text stays.
"use strict";

(() => {
  const format = new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    timeZoneName: "short",
  });

  for (const element of document.querySelectorAll("time[datetime]")) {
    const instant = parseInstant(element.dateTime);
    if (instant === null) continue;
    // The server's text, offset and all, for anyone who wants the time as it was recorded.
    if (!element.title) element.title = element.textContent.trim();
    element.textContent = format.format(instant);
  }

  // An RFC 3339 date-time, or null. The fraction may have up to nine digits where Date takes
  // three, and a value without a time or an offset is not a point in time.
  function parseInstant(text) {
    const match = /^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}:\d{2}:\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:\d{2})$/.exec(text);
    if (!match) return null;
    const [, date, time, fraction = "", offset] = match;
    const milliseconds = fraction ? `.${fraction.slice(0, 3).padEnd(3, "0")}` : "";
    const instant = new Date(`${date}T${time}${milliseconds}${offset.toUpperCase()}`);
    return Number.isNaN(instant.getTime()) ? null : instant;
  }
})();
