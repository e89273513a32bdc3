// The pad's spacing and word count, imported from the page's own module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spaced, wordCount } from '../../studio/page/spacing.js';

test('inserted text gets a space only where the neighbours need one', () => {
  const cases = [
    // before, text, after, what is inserted between them
    ['', 'word', '', 'word'],
    ['end', 'word', '', ' word'],
    ['end ', 'word', '', 'word'],
    ['end\t', 'word', '', 'word'],
    ['end\u00a0', 'word', '', 'word'],   // any white space counts
    ['(', 'word', ')', 'word'],
    ['{', 'word', '', 'word'],
    ['a/', 'b', '', 'b'],
    ['end', '? yes', '', '? yes'],      // text opening with punctuation keeps to the word before
    ['end', ';', 'next', '; '],
    ['', 'word', 'next', 'word '],
    ['', 'word', '\nnext', 'word'],
    ['', 'word', ')', 'word'],
    ['', 'word', ']', 'word '],        // only ")" closes without a space
    ['x', '', 'y', '  '],              // an empty text still separates its neighbours
  ];
  for (const [before, text, after, want] of cases) {
    assert.equal(spaced(before, text, after), want, JSON.stringify([before, text, after]));
  }
});

test('words are runs of anything but white space', () => {
  const cases = [
    ['', 0],
    ['\n\t \u00a0', 0],
    ['one', 1],
    ['one,two', 1],
    ['one - two', 3],
    ['naïve café\u2003über', 3],
  ];
  for (const [text, want] of cases) assert.equal(wordCount(text), want, JSON.stringify(text));
});
