// Dictionary rules, imported from the page's own module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { changedPhrases, mergeRules, ruleMap, rulePhrase } from '../../studio/page/rules.js';

const kPair = 'Use one heard=preferred pair per line.';

// The rules of a text, or the message it is refused with.
function rulesOf(text) {
  try {
    return Array.from(ruleMap(text).entries());
  } catch (err) {
    return err.message;
  }
}

test('a dictionary is read line by line, keyed by the heard phrase in lower case', () => {
  const cases = [
    ['', []],
    ['\n\n', []],
    ['Teh=the\nkubectl=Kube CTL', [['teh', 'Teh=the'], ['kubectl', 'kubectl=Kube CTL']]],
    ['b=1\na=2\nb=1', [['b', 'b=1'], ['a', 'a=2']]],   // a repeated line counts once, where it first stood
    ['teh=the\nTEH=the', 'Conflicting corrections for TEH. Resolve the conflict before syncing.'],
    ['teh=the\nteh=then', 'Conflicting corrections for teh. Resolve the conflict before syncing.'],
    ['teh=the\r\nteh=the', 'Conflicting corrections for teh. Resolve the conflict before syncing.'], // nothing is trimmed
    [' teh=the', [[' teh', ' teh=the']]],
    ['a=b=c', kPair],
    ['no pair', kPair],
    ['=x', kPair],
    ['x=', kPair],
    ['ok=fine\nbroken', kPair],
  ];
  for (const [text, want] of cases) assert.deepEqual(rulesOf(text), want, JSON.stringify(text));
});

test('a correction suggests the words it changed, when it is small and word for word', () => {
  const cases = [
    ['deploy to kuberneets today', 'deploy to Kubernetes today', { heard: 'kuberneets', preferred: 'Kubernetes', single: true }],
    ['open vs code now', 'open VSCode now', { heard: 'vs code', preferred: 'VSCode', single: false }],
    ['teh', 'the', { heard: 'teh', preferred: 'the', single: true }],
    ['a b c d e', 'v w x y z', null],                 // five words changed
    ['a b c d e', 'a v w x y', { heard: 'b c d e', preferred: 'v w x y', single: false }],
    ['same words', 'same words!', null],              // punctuation is not a word
    ['drop this word', 'drop word', null],            // nothing stands for "this"
    ['', 'new', null],
    ['it is word word', 'it is word', null],
    ['the re-run step', 'the rerun step', { heard: 're-run', preferred: 'rerun', single: true }],
  ];
  for (const [before, after, want] of cases) assert.deepEqual(changedPhrases(before, after), want, before);
});

test('a phrase fit for a rule has 2 to 40 characters and no digit', () => {
  const cases = [
    ['a', false], ['ab', true], ['x'.repeat(40), true], ['x'.repeat(41), false],
    ['fiv3', false], ['٣ arabic digit', true], ['naïve café', true],
  ];
  for (const [phrase, want] of cases) assert.equal(rulePhrase(phrase), want, phrase);
});

test('a merge keeps the local rules first and adds the new remote ones', () => {
  assert.equal(mergeRules('b=B\na=A', 'c=C\na=A\nb=B\nd=D'), 'b=B\na=A\nc=C\nd=D');
  assert.throws(() => mergeRules('a=A', 'A=A'), /Conflicting corrections for A\./);
  assert.equal(mergeRules('', ''), '');
  assert.equal(mergeRules('a=A', ''), 'a=A');
  assert.throws(() => mergeRules('a=A', 'a=B'), /Conflicting corrections for a\./);
  assert.throws(() => mergeRules('a=A', 'broken'), { message: kPair });
});
