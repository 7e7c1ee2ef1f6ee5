// What one resolved poll changes on the page: the blue status line and the entries to put at
// the front of the recent-jobs list.

function entryFor(record, time) {
  const payload = record.payload;
  let content = typeof payload === 'string' ? payload : payload == null ? '' : JSON.stringify(payload);
  if (content === '') content = 'Print job content';
  const printer = typeof record.printer_name === 'string' && record.printer_name !== '' ? record.printer_name : 'Unknown Printer';
  return { content, printer_name: printer, timestamp: time, status: record.status === 'done' ? 'completed' : 'failed' };
}

// reply: the poll's reply; time: the local time of day it was handled. Entries come in the order
// they are to be put at the front, one after another, so the last record ends up on top.
export function pollOutcome(reply, time) {
  const status = reply?.status;
  if (status === 200) {
    const message = typeof reply.message === 'string' ? reply.message : '';
    const printed = Number(reply.successful_jobs);
    if (message.includes('successful') && printed > 0) {
      const records = Array.isArray(reply.processed_jobs) ? reply.processed_jobs : [];
      const entries = records
        .filter((r) => r !== null && typeof r === 'object' && (r.status === 'done' || r.status === 'failed'))
        .map((r) => entryFor(r, time));
      return { entries, serviceStatus: `✅ Print completed! ${reply.successful_jobs} job(s) processed - ${time}` };
    }
    return { entries: [], serviceStatus: `✅ Polling active - Last check: ${time}` };
  }
  if (status === 204) return { entries: [], serviceStatus: `⏳ No jobs pending - Last check: ${time}` };
  return { entries: [], serviceStatus: `❌ Poll error (${status}) - Last check: ${time}` };
}

export function shortContent(content) {
  const text = String(content ?? '');
  return text.length > 60 ? `${text.slice(0, 60)}...` : text;
}
