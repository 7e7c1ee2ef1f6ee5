// The row tests of the printer table. Each runs one native test command and reports the outcome
// in a desktop notification; none changes page state.
import { rejectionText } from './rejection.js';

// deps: invokeCommand, showNotification, isServiceRunning() and confirm(text) -> a promise of a
// boolean (a dialog drawn in the page: a blocking one would stop the poll's timer).
export function makePrinterTests({ invokeCommand, showNotification, isServiceRunning, confirm }) {
  const needsPrinter = (printer) => {
    if (printer) return true;
    showNotification('Printer Selection Required', 'Please select a printer first');
    return false;
  };
  const failed = (reply) => reply?.success !== true;

  async function testPrintKitchenName(kitchen, printer) {
    if (!needsPrinter(printer)) return;
    try {
      const reply = await invokeCommand('test_print', { printerName: printer });
      if (failed(reply)) showNotification('Test Print Failed', `Printer: ${printer}\nError: ${reply?.error}`);
      else showNotification('Test Print Successful', `Kitchen: ${kitchen}\nPrinter: ${printer}`);
    } catch (error) {
      showNotification('Printer Test Error', `Error: ${rejectionText(error)}`);
    }
  }

  async function testUnicodeSupport(printer) {
    if (!needsPrinter(printer)) return;
    showNotification(
      'Testing Unicode Support',
      `Testing printer: ${printer}\n\nThis will print test characters from multiple languages.`,
    );
    try {
      const reply = await invokeCommand('test_printer_unicode_support', { printerName: printer });
      if (failed(reply)) {
        showNotification('Unicode Test Failed', `Printer: ${printer}\nError: ${reply?.error}`);
        return;
      }
      const lines = Array.isArray(reply.test_characters)
        ? reply.test_characters.map((c) => `${c?.language}: ${c?.text}`).join('\n')
        : '';
      showNotification(
        'Unicode Test Printed',
        `Printer: ${printer}\n\nTest characters printed:\n${lines}\n\nPlease check the printed output to verify if characters printed correctly.`,
      );
    } catch (error) {
      showNotification('Unicode Test Error', `Error: ${rejectionText(error)}`);
    }
  }

  async function testCashDrawerForPrinter(printer) {
    if (!needsPrinter(printer)) return;
    if (!isServiceRunning()) {
      showNotification('Service Required', 'Service must be running to test drawer');
      return;
    }
    // OK is pin 1, Cancel pin 2: Cancel still runs the test.
    const pinValue = (await confirm(`Test Cash Drawer on ${printer}\n\nClick OK for Pin 1\nClick Cancel for Pin 2`)) === true;
    try {
      const reply = await invokeCommand('open_drawer', { printerName: printer, pinValue });
      if (failed(reply)) showNotification('Cash Drawer Failed', `Error: ${reply?.error}`);
      else showNotification('Cash Drawer Opened', `Printer: ${printer}\nPin: ${pinValue ? '1' : '2'}`);
    } catch (error) {
      showNotification('Cash Drawer Error', `Error: ${rejectionText(error)}`);
    }
  }

  async function testKOTPrint(printer) {
    if (!needsPrinter(printer)) return;
    try {
      const reply = await invokeCommand('test_print_kot', { printerName: printer });
      if (failed(reply)) showNotification('KOT Test Print Failed', `Error: ${reply?.error}`);
      else showNotification('KOT Test Print Successful', `Printed to: ${printer}`);
    } catch (error) {
      showNotification('KOT Print Error', `Error: ${rejectionText(error)}`);
    }
  }

  return { testPrintKitchenName, testUnicodeSupport, testCashDrawerForPrinter, testKOTPrint };
}
