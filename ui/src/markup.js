// The page builds the mapping area's mark-up itself; every outside text in it goes through here,
// so printer names, kitchen names and error bodies can never become mark-up.
const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Safe both as element content and inside a quoted attribute value.
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}
