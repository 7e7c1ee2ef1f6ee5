// Release dates in the local short form; a date-only text is that calendar day wherever the
// page runs, and a text that is no date is shown as it came.
export function formatReleaseDate(text) {
  const value = String(text ?? '');
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  const date = day ? new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3])) : new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toLocaleDateString();
}
