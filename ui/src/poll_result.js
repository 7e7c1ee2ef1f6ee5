// What one resolved poll changes on the page: the blue status line, the entries to put at the
// front of the recent-jobs list, and whether the poll failed. A failure is never shown as
// success: every failed print is listed with its error, and a poll that printed nothing it was
// given, an empty answer or a refused one gives a failure line.

function entryFor(record, time) {
  const payload = record.payload;
  let content = typeof payload === 'string' ? payload : payload == null ? '' : JSON.stringify(payload);
  if (content === '') content = 'Print job content';
  const printer = typeof record.printer_name === 'string' && record.printer_name !== '' ? record.printer_name : 'Unknown Printer';
  if (record.status === 'done') return { content, printer_name: printer, timestamp: time, status: 'completed' };
  const error = typeof record.error === 'string' && record.error !== '' ? record.error : 'Print failed';
  return { content, printer_name: printer, timestamp: time, status: 'failed', error };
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

// reply: the poll's reply; time: the local time of day it was handled. Entries come in the order
// they are to be put at the front, one after another, so the last record ends up on top.
export function pollOutcome(reply, time) {
  const status = reply?.status;
  if (status === 200 && Array.isArray(reply.processed_jobs)) {
    const entries = reply.processed_jobs
      .filter((r) => r !== null && typeof r === 'object' && (r.status === 'done' || r.status === 'failed'))
      .map((r) => entryFor(r, time));
    const printed = Number(reply.successful_jobs) || 0;
    const failed = Number(reply.failed_jobs) || 0;
    if (printed > 0) {
      const alsoFailed = failed > 0 ? `, ${failed} failed` : '';
      return { entries, failing: false, serviceStatus: `✅ Print completed! ${reply.successful_jobs} job(s) processed${alsoFailed} - ${time}` };
    }
    if (failed > 0) return { entries, failing: true, serviceStatus: `❌ Print failed! ${failed} job(s) failed - Last check: ${time}` };
    return { entries, failing: false, serviceStatus: `✅ Polling active - Last check: ${time}` };
  }
  if (status === 200 && typeof reply.message === 'string') {
    return { entries: [], failing: false, serviceStatus: `✅ Polling active - Last check: ${time}` };
  }
  if (status === 200) return { entries: [], failing: true, serviceStatus: `❌ Poll error (200): empty answer - Last check: ${time}` };
  if (status === 204) return { entries: [], failing: false, serviceStatus: `⏳ No jobs pending - Last check: ${time}` };
  const said = serviceMessage(reply?.body ?? reply?.message);
  const detail = said === '' ? '' : `: ${said}`;
  return { entries: [], failing: true, serviceStatus: `❌ Poll error (${status})${detail} - Last check: ${time}` };
}

export function shortContent(content) {
  const text = String(content ?? '');
  return text.length > 60 ? `${text.slice(0, 60)}...` : text;
}
