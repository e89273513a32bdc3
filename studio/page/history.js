// The history view: the report and the saved entries, each with a button
// that inserts its text in the pad, and the removal of all records.
import { $, action, say, showPage, whenShown } from './shell.js';
import { api } from './api.js';
import { insert } from './pad.js';
import { elapsedLabel, entryLine, historySummary, summarizeRoutes } from './report.js';

export async function journal() {
  const entries = await api('journal');
  const rows = summarizeRoutes(entries);
  $('summary').textContent = historySummary(entries);
  $('routes').replaceChildren(...rows.map((row) => {
    const tr = document.createElement('tr');
    for (const cell of [row.label, String(row.clips), elapsedLabel(row.median)]) {
      tr.appendChild(document.createElement('td')).textContent = cell;
    }
    return tr;
  }));
  $('report').hidden = rows.length === 0;
  $('entries').replaceChildren(...entries.map((entry) => {
    const block = document.createElement('div');
    block.textContent = entryLine(entry) + (entry.Text ? '\n' + entry.Text : '');
    if (entry.Text) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Insert in ZarurIre';
      button.addEventListener('click', () => {
        insert(entry.Text);
        showPage('write');
      });
      block.appendChild(button);
    }
    return block;
  }));
}

async function clearHistory() {
  if (!confirm('Permanently delete all local transcript and usage records?')) return;
  await api('clear');
  await journal();
  say('Local records removed.');
}

export function bindHistory() {
  action('refresh', journal);
  action('clear', clearHistory);
  whenShown('log', journal);
}
