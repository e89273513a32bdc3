// The history report: the route summary of recent entries with their median
// wait, the totals line, and one entry's line.

// Below 1000 ms in milliseconds, from there in seconds with one decimal.
export function elapsedLabel(ms) {
  return ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(1)} s`;
}

const kReportDays = 14;
const kDayMs = 86400000;

// An entry's time in milliseconds; the journal writes up to nine fraction
// digits, of which the browser reads three.
function entryTime(at) {
  return Date.parse(String(at).replace(/(\.\d{3})\d+/u, '$1'));
}

// Halves round up.
export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  if (sorted.length % 2 === 1) return sorted[middle];
  return Math.round((sorted[middle - 1] + sorted[middle]) / 2);
}

// The route report: one row per label of the recent entries that name an
// engine, in the order the labels first occur.
export function summarizeRoutes(entries, now = Date.now()) {
  const waits = new Map();
  const since = now - kReportDays * kDayMs;
  for (const entry of entries) {
    if (!entry.Engine || !(entryTime(entry.At) >= since)) continue;
    const label = `${entry.Route === 'Studio' ? 'Studio' : 'Desktop'} · ${entry.Engine}`;
    if (!waits.has(label)) waits.set(label, []);
    waits.get(label).push(entry.LatencyMS);
  }
  return Array.from(waits, ([label, list]) => ({ label, clips: list.length, median: median(list) }));
}

export function historySummary(entries) {
  if (entries.length === 0) return 'No saved recordings. Choose what to keep in Settings.';
  let words = 0;
  let seconds = 0;
  for (const entry of entries) {
    words += entry.Words;
    seconds += entry.Seconds;
  }
  const pace = seconds > 0 ? Math.round((words * 60) / seconds) : 0;
  return `${entries.length} recordings · ${words} words · ${pace} words/minute · ${seconds} seconds`;
}

export function entryLine(entry) {
  let line = `${new Date(entryTime(entry.At)).toLocaleString()} · ${entry.Route} · ${entry.Words} words`;
  if (entry.Engine) line += ` · ${entry.Engine} · ${elapsedLabel(entry.LatencyMS)}`;
  return line;
}
