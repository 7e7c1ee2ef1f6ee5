// How a rejected command reaches the screen. The agent's commands reject with plain texts; the
// shell's own refusals may be error objects.

function ownMessage(error) {
  if (error == null || typeof error !== 'object') return '';
  return typeof error.message === 'string' ? error.message : '';
}

// Status lines: the rejection's message, else its JSON text (a plain text shows in quotes).
export function shownRejection(error) {
  const message = ownMessage(error);
  if (message !== '') return message;
  return JSON.stringify(error) ?? String(error);
}

// Notification bodies and one-line outcomes: the message, else the rejection itself.
export function rejectionText(error) {
  const message = ownMessage(error);
  return message !== '' ? message : String(error);
}

// For callers that fall back to their own wording when the rejection carries no message.
export function rejectionMessage(error) {
  return ownMessage(error);
}
