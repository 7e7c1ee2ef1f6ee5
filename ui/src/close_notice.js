// The first close hides the window while printing goes on. When the desktop has no
// notification service to say so, the shell asks the page: the notice is shown here, and the
// window is hidden once the user has read it.
import { invoke, listen } from './bridge.js';

// showAlert(text) -> a promise that settles when the user has answered the page's dialog.
export function listenForCloseNotice(showAlert) {
  return listen('close-notice', async ({ payload }) => {
    const title = typeof payload?.title === 'string' ? payload.title : '';
    const body = typeof payload?.body === 'string' ? payload.body : '';
    await showAlert(title && body ? `${title}\n\n${body}` : title || body);
    try {
      await invoke('minimize_to_tray');
    } catch (error) {
      console.error('Error hiding to tray:', error);
    }
  }).catch((error) => console.error('Failed to set up the close notice:', error));
}
