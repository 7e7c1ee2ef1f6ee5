// What one resolved poll changes on the page: the blue status line, the entries to put at the
// front of the recent-jobs list, and whether the poll failed. Only a poll that failed (no
// answer, an error status, an unreadable answer) is a failure of the service; failed prints are
// listed with their errors and named in the status line, and tickets that wait are shown as
// waiting, never as failed.

// The card shows the newest entries only; the list keeps no more than it shows and counts the
// rest, so a large answer costs no more than a small one.
export const JOBS_SHOWN = 8;

function contentOf(record) {
  const payload = record.payload;
  const content = typeof payload === 'string' ? payload : payload == null ? '' : JSON.stringify(payload);
  return content === '' ? 'Print job content' : content;
}

function printerOf(record) {
  return typeof record.printer_name === 'string' && record.printer_name !== '' ? record.printer_name : 'Unknown Printer';
}

const reasonOf = (record, fallback) => (typeof record.error === 'string' && record.error !== '' ? record.error : fallback);

const isRecord = (r) => r !== null && typeof r === 'object';
const isWaiting = (r) => r.status === 'failed' && r.waiting === true;

function entryFor(record, time) {
  const entry = { content: contentOf(record), printer_name: printerOf(record), timestamp: time };
  if (record.status === 'done') return { ...entry, status: 'completed' };
  if (isWaiting(record)) return { ...entry, status: 'waiting', reason: reasonOf(record, 'Waiting') };
  return { ...entry, status: 'failed', error: reasonOf(record, 'Print failed') };
}

// A job that waits for its route (no mapping, settings that cannot be read) names no local
// printer yet; once it is routed, its records name the local printers instead.
const waitsForRoute = (printer, reason) =>
  printer === '' || reason.startsWith('Empty mapping for API printer: ') || reason === 'No printer mappings configured';

// The tickets that wait, by job and printer, as the polls' records tell it: a waiting record
// starts a wait or changes its reason, a done or failed record of the same ticket ends it. The
// agent sends a waiting record only when the reason changes, so only the page can say, on a
// poll without news, that something still waits.
export class WaitingTickets {
  // job id -> its wait {printer, reason, route}, or a list of them for a job on several printers
  #jobs = new Map();
  #count = 0;

  get size() {
    return this.#count;
  }

  // Takes one done or failed record in; true when it is a wait to show (new, or a new reason).
  note(record) {
    const waiting = isWaiting(record);
    const id = record.job_id;
    const job = typeof id === 'number' || typeof id === 'string' ? id : `\u0000${JSON.stringify(id ?? null)}`;
    const printer = typeof record.printer_name === 'string' ? record.printer_name : '';
    const reason = waiting ? reasonOf(record, '') : '';
    const wait = waiting ? { printer, reason, route: waitsForRoute(printer, reason) } : null;
    const before = this.#jobs.get(job);
    if (before === undefined) {
      if (!wait) return false;
      this.#jobs.set(job, wait);
      this.#count += 1;
      return true;
    }
    const waits = Array.isArray(before) ? before : [before];
    // A record of the job on another printer means it has been routed: its wait for a route ends.
    const after = waits.filter((w) => w.printer !== printer && !w.route);
    if (wait) after.push(wait);
    this.#count += after.length - waits.length;
    if (after.length === 0) this.#jobs.delete(job);
    else this.#jobs.set(job, after.length === 1 ? after[0] : after);
    return wait !== null && waits.find((w) => w.printer === printer)?.reason !== reason;
  }
}

const MESSAGE_LIMIT = 200;

// The service's own words in a refused answer: the message of a JSON body, or a short plain
// text; an HTML page says nothing readable.
export function serviceMessage(body) {
  if (typeof body !== 'string') return '';
  const text = body.trim();
  if (text === '') return '';
  let said = '';
  try {
    const value = JSON.parse(text);
    if (value && typeof value === 'object') {
      said = [value.message, value.error, value.detail].find((m) => typeof m === 'string' && m.trim() !== '') ?? '';
    } else if (typeof value === 'string') {
      said = value;
    }
  } catch {
    said = text.startsWith('<') ? '' : text.split('\n')[0];
  }
  said = said.trim();
  return said.length > MESSAGE_LIMIT ? `${said.slice(0, MESSAGE_LIMIT)}...` : said;
}

// reply: the poll's reply; time: the local time of day it was handled; waits: the page's
// WaitingTickets, updated here. newest: the entries for the front of the list, newest first
// (the last record is the newest), at most JOBS_SHOWN; listed: how many entries the poll adds.
export function pollOutcome(reply, time, waits = new WaitingTickets()) {
  const status = reply?.status;
  const none = { newest: [], listed: 0, failing: false };
  const stillWaiting = () => (waits.size > 0 ? `⏳ ${waits.size} job(s) waiting - Last check: ${time}` : null);
  if (status === 200 && Array.isArray(reply.processed_jobs)) {
    const records = reply.processed_jobs;
    // One pass in order for the counts and the waits; the entries are made for the newest only.
    const shown = new Uint8Array(records.length);
    let listed = 0;
    let failed = 0;
    for (let i = 0; i < records.length; i += 1) {
      const r = records[i];
      if (!isRecord(r) || (r.status !== 'done' && r.status !== 'failed')) continue;
      const news = waits.note(r);
      const waiting = isWaiting(r);
      if (r.status === 'failed' && !waiting) failed += 1;
      if (waiting && !news) continue;
      shown[i] = 1;
      listed += 1;
    }
    const newest = [];
    for (let i = records.length - 1; i >= 0 && newest.length < JOBS_SHOWN; i -= 1) {
      if (shown[i]) newest.push(entryFor(records[i], time));
    }
    const outcome = { newest, listed, failing: false };
    const printed = Number(reply.successful_jobs) || 0;
    const alsoFailed = failed > 0 ? `, ${failed} failed` : '';
    const alsoWaiting = waits.size > 0 ? `, ${waits.size} waiting` : '';
    if (printed > 0) {
      return { ...outcome, serviceStatus: `✅ Print completed! ${reply.successful_jobs} job(s) processed${alsoFailed}${alsoWaiting} - ${time}` };
    }
    if (failed > 0) return { ...outcome, serviceStatus: `❌ Print failed! ${failed} job(s) failed${alsoWaiting} - Last check: ${time}` };
    return { ...outcome, serviceStatus: stillWaiting() ?? `✅ Polling active - Last check: ${time}` };
  }
  if (status === 200 && typeof reply.message === 'string') {
    return { ...none, serviceStatus: stillWaiting() ?? `✅ Polling active - Last check: ${time}` };
  }
  if (status === 200) return { ...none, failing: true, serviceStatus: `❌ Poll error (200): empty answer - Last check: ${time}` };
  if (status === 204) return { ...none, serviceStatus: stillWaiting() ?? `⏳ No jobs pending - Last check: ${time}` };
  const said = serviceMessage(reply?.body ?? reply?.message);
  const detail = said === '' ? '' : `: ${said}`;
  return { ...none, failing: true, serviceStatus: `❌ Poll error (${status})${detail} - Last check: ${time}` };
}

export function shortContent(content) {
  const text = String(content ?? '');
  return text.length > 60 ? `${text.slice(0, 60)}...` : text;
}
