// The pad's text rules: word count and the spaces around inserted text.

export function wordCount(text) {
  const words = text.match(/\S+/gu);
  return words ? words.length : 0;
}

// The inserted text with the spaces it needs between `before` and `after`.
export function spaced(before, text, after) {
  const lead = before !== '' && !/[\s([{/]$/u.test(before) && !/^[\s.,;:?!]/u.test(text) ? ' ' : '';
  const trail = after !== '' && !/^[\s.,;:?!)]/u.test(after) ? ' ' : '';
  return lead + text + trail;
}
