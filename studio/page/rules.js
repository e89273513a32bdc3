// Dictionary rules: the "heard=preferred" lines, the rule a correction of
// dictated text suggests, and the merge of two dictionaries.

const kPairMessage = 'Use one heard=preferred pair per line.';

export function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

// The dictionary as a map from the heard phrase in lower case to its whole
// line, in the order of first appearance. Lines are cut at line feeds only and
// not trimmed; empty lines are skipped; a repeated line counts once.
export function ruleMap(text) {
  const map = new Map();
  for (const line of text.split('\n')) {
    if (line === '') continue;
    const fields = line.split('=');
    if (fields.length !== 2 || fields[0] === '' || fields[1] === '') throw new Error(kPairMessage);
    const key = fields[0].toLowerCase();
    const known = map.get(key);
    if (known !== undefined && known !== line) {
      throw new Error(`Conflicting corrections for ${fields[0]}. Resolve the conflict before syncing.`);
    }
    map.set(key, line);
  }
  return map;
}

// The dictionary words of a text: runs of letters, marks, numerals, "_" and "-".
function ruleWords(text) {
  return text.match(/[\p{L}\p{M}\p{N}_-]+/gu) ?? [];
}

// The rule a correction of `before` into `after` suggests: the changed words
// on each side, joined with single spaces, or null when the change is not a
// small word-for-word one (either side empty or more than four words).
export function changedPhrases(before, after) {
  const a = ruleWords(before);
  const b = ruleWords(after);
  const shorter = Math.min(a.length, b.length);
  let lead = 0;
  while (lead < shorter && a[lead] === b[lead]) lead++;
  let tail = 0;
  while (tail < shorter - lead && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const heard = a.slice(lead, a.length - tail);
  const preferred = b.slice(lead, b.length - tail);
  if (heard.length === 0 || preferred.length === 0 || heard.length > 4 || preferred.length > 4) return null;
  return { heard: heard.join(' '), preferred: preferred.join(' '), single: heard.length === 1 && preferred.length === 1 };
}

// A phrase fit for a dictionary rule: 2 to 40 characters, no ASCII digit, at
// most 128 bytes.
export function rulePhrase(phrase) {
  return phrase.length >= 2 && phrase.length <= 40 && !/[0-9]/.test(phrase) && utf8Length(phrase) <= 128;
}

// The local rules, then the remote rules that are new, one a line; a conflict
// or a malformed line throws ruleMap's message.
export function mergeRules(local, remote) {
  return Array.from(ruleMap(local + '\n' + remote).values()).join('\n');
}
