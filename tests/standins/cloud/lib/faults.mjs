// Injected faults, matched by method and path pattern, for the next n requests or all of them.
import { globToRegExp } from './util.mjs';
import { badRequest } from './errors.mjs';

const BODIES = ['json', 'empty', 'html', 'empty_message'];
const KEYS = new Set(['method', 'path', 'times', 'skip', 'status', 'body', 'code', 'message', 'details', 'delay_ms',
  'hang', 'hold', 'drop', 'close_after_events', 'abrupt', 'close_code', 'close_reason']);

export class Faults {
  constructor() {
    this.rules = [];
    this.seq = 0;
    this.waiting = [];
  }

  clear() {
    this.rules = [];
    this.release();
  }

  // A request held by a `hold` rule waits here until release().
  hold() {
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  release() {
    const n = this.waiting.length;
    for (const resolve of this.waiting.splice(0)) resolve();
    return n;
  }

  add(spec) {
    if (!spec || typeof spec !== 'object') throw badRequest('a fault is a JSON object');
    for (const k of Object.keys(spec)) if (!KEYS.has(k)) throw badRequest(`unknown fault key ${k}`);
    if (typeof spec.path !== 'string' || !spec.path.startsWith('/')) throw badRequest('a fault needs a path pattern beginning with /');
    if (spec.body !== undefined && !BODIES.includes(spec.body)) throw badRequest(`body must be one of ${BODIES.join(', ')}`);
    if (spec.drop !== undefined && !['before', 'mid'].includes(spec.drop)) throw badRequest('drop must be before or mid');
    if (spec.times !== undefined && spec.times !== null && !(Number.isInteger(spec.times) && spec.times > 0)) throw badRequest('times must be a whole number above 0');
    if (spec.skip !== undefined && !(Number.isInteger(spec.skip) && spec.skip >= 0)) throw badRequest('skip must be a whole number');
    if (spec.status !== undefined && !(Number.isInteger(spec.status) && spec.status >= 100 && spec.status <= 599)) throw badRequest('status must be an HTTP status');
    const what = ['status', 'delay_ms', 'hang', 'hold', 'drop', 'close_after_events', 'close_code'].some((k) => spec[k] !== undefined);
    if (!what) throw badRequest('a fault needs one of status, delay_ms, hang, hold, drop, close_after_events, close_code');
    const rule = { id: `f${++this.seq}`, ...spec, method: spec.method ? String(spec.method).toUpperCase() : '', times: spec.times ?? null, hits: 0 };
    rule.re = globToRegExp(spec.path);
    this.rules.push(rule);
    return rule;
  }

  remove(id) {
    const n = this.rules.length;
    this.rules = this.rules.filter((r) => r.id !== id);
    return n !== this.rules.length;
  }

  list() {
    return this.rules.map(({ re, ...r }) => r);
  }

  // The first rule that matches the request, counted as used; rules used up are dropped.
  take(method, rawPath) {
    for (const r of this.rules) {
      if (r.method && r.method !== method) continue;
      if (!r.re.test(rawPath)) continue;
      if (r.skip > 0) {
        r.skip--;
        continue;
      }
      r.hits++;
      if (r.times !== null) {
        r.times--;
        if (r.times <= 0) this.rules = this.rules.filter((x) => x !== r);
      }
      const { re, ...copy } = r;
      return copy;
    }
    return null;
  }
}
