// The printer mapping table as page data: one row per service printer from a fetch_printers
// reply, the kitchen choices of the extra rows, and how a saved mapping preselects a row.
// Everything here is plain data; the template shows every name as text.

// The KITCHEN NAME cell: every kitchen of the printer, else its own name. A kitchen entry that
// is not an object throws, and the caller shows the whole reply as failed.
function kitchenName(apiPrinter) {
  const kitchens = Array.isArray(apiPrinter.kot_details) ? apiPrinter.kot_details : [];
  const names = kitchens.map((kitchen) => kitchen.name);
  if (names.length === 0) return apiPrinter.name;
  return names.length === 1 ? names[0] : names.join(', ');
}

function kitchenLabel(apiPrinter) {
  const kitchens = apiPrinter.kot_details;
  if (Array.isArray(kitchens) && kitchens.length > 0) return kitchens[0].name;
  return apiPrinter.name;
}

const asText = (value) => (value == null ? '' : String(value));

// Builds everything before the page changes anything, so a reply that cannot be shown leaves
// the previous table's choices in place.
export function buildPrinterTable(matches) {
  const rows = matches.map((match, index) => {
    const apiPrinter = match.apiPrinter;
    const options = Array.isArray(match.allLocalOptions) ? match.allLocalOptions.map(asText) : [];
    const suggested = typeof match.suggestedLocalPrinter === 'string' ? match.suggestedLocalPrinter : '';
    return {
      index,
      apiName: asText(apiPrinter.name),
      kitchenName: asText(kitchenName(apiPrinter)),
      options,
      suggested,
      selected: options.includes(suggested) ? suggested : '',
      thermal: true,
    };
  });
  let extras = null;
  if (matches.length > 0) {
    const local = new Set();
    for (const match of matches) {
      for (const name of Array.isArray(match.allLocalOptions) ? match.allLocalOptions : []) local.add(asText(name));
    }
    extras = {
      kitchenOptions: matches.map((match) => ({
        value: asText(match.apiPrinter.name),
        label: asText(kitchenLabel(match.apiPrinter)),
      })),
      // Plain UTF-16 order: upper case before lower case.
      localPrinterOptions: [...local].sort(),
    };
  }
  return { rows, extras };
}

// The printer and THERMAL state a saved mapping asks for: a plain text is a thermal printer.
export function savedChoice(entry) {
  if (typeof entry === 'string') return { printer: entry, thermal: true };
  if (entry !== null && typeof entry === 'object') {
    return { printer: typeof entry.printerName === 'string' ? entry.printerName : '', thermal: entry.isThermal !== false };
  }
  return { printer: '', thermal: true };
}

// The service's printer settings page, only for an http or https domain.
export function settingsLink(domainUrl) {
  const base = domainUrl.trim().replace(/\/$/, '');
  const address = `${base}/settings?tab=printer`;
  return { address, linked: /^https?:\/\//i.test(base) };
}
