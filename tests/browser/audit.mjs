// The accessibility audit of a page as it stands: axe-core, read from node_modules (never
// from the network), run in the page against the WCAG 2.1 A and AA rules. Each violation is
// listed with its rule and the elements it names, so a failing run says what to fix.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const wcag21 = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

// Audits `page` as it is now; returns one line per violating element, prefixed with `screen`.
// Evaluated over the debugging protocol, so the page's Content Security Policy does not apply.
export async function audit(page, screen) {
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async (tags) => {
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      rule: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary })),
    }));
  }, wcag21);
  const lines = [];
  for (const v of violations) {
    for (const n of v.nodes) {
      lines.push(`${screen}: ${v.rule} (${v.impact}: ${v.help}) at ${n.target}: ${n.summary.replace(/\s+/g, ' ')}`);
    }
  }
  return lines;
}

// Collects the audits of several screens and reports them all at once.
export class auditLog {
  constructor() {
    this.lines = [];
    this.screens = [];
  }

  async take(page, screen) {
    this.screens.push(screen);
    this.lines.push(...(await audit(page, screen)));
  }

  // Every violation found, one per line; empty when there were none.
  report() {
    return this.lines.join('\n');
  }
}
