// The page's view of config.json: reading a get_config reply into page state, the object every
// save sends, and the check of the two connection fields.

// One stored mapping value as the page holds it; undefined drops the entry.
function readMappingEntry(value) {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    const name = value.printerName;
    if (typeof name === 'string' && name !== '') return { printerName: name, isThermal: value.isThermal !== false };
    return '';
  }
  return undefined;
}

// The state changes a get_config reply makes. Keys left out keep their current value.
export function readConfigReply(reply) {
  const config = reply !== null && typeof reply === 'object' ? reply : {};
  const patch = {
    domainUrl: typeof config.domainUrl === 'string' ? config.domainUrl : '',
    apiKey: typeof config.key === 'string' ? config.key : '',
  };
  const stored = config.printerMappings;
  // A hand-edited value that is not an object (an array, a text) is read like an absent one.
  if (stored !== null && typeof stored === 'object' && !Array.isArray(stored)) {
    const mappings = {};
    for (const [name, value] of Object.entries(stored)) {
      const entry = readMappingEntry(value);
      if (entry !== undefined) mappings[name] = entry;
    }
    patch.printerMappings = mappings;
  }
  if (Array.isArray(config.additionalPrinterMappings)) {
    patch.additionalPrinterMappings = config.additionalPrinterMappings.map((row) => ({
      kitchenAlias: typeof row?.kitchenAlias === 'string' ? row.kitchenAlias : '',
      printerName: typeof row?.printerName === 'string' ? row.printerName : '',
    }));
  }
  if (Object.hasOwn(config, 'openDrawerAfterPrint')) patch.openDrawerAfterPrint = config.openDrawerAfterPrint;
  if (Object.hasOwn(config, 'drawerPin')) patch.drawerPin = config.drawerPin;
  return patch;
}

// The whole Config every save sends, keys in this order; deviceId and clientSyncKey stay with
// the native side.
export function configForSave(state) {
  return {
    domainUrl: state.domainUrl.trim(),
    key: state.apiKey.trim(),
    printerName: 'POS80',
    printerMappings: JSON.parse(JSON.stringify(state.printerMappings)),
    additionalPrinterMappings: state.additionalPrinterMappings
      .filter((row) => row.kitchenAlias !== '' && row.printerName !== '')
      .map((row) => ({ kitchenAlias: row.kitchenAlias, printerName: row.printerName })),
    openDrawerAfterPrint: state.openDrawerAfterPrint,
    drawerPin: state.drawerPin,
  };
}

// The message for the first rule the two fields break, or '' when both are acceptable. The
// key's length counts as typed, surrounding spaces included.
export function connectionFormError(domainUrl, apiKey) {
  if (domainUrl.trim() === '') return '❌ Domain URL is required.';
  if (apiKey.trim() === '' || apiKey.length < 10 || apiKey.length > 30) {
    return '❌ Key is required and must be 10-30 characters.';
  }
  return '';
}

// The web view's platform text, or its user agent when that is empty, as one word.
export function osLabelFor(platform, userAgent) {
  const text = platform || userAgent || '';
  if (text.includes('Win')) return 'Windows';
  if (text.includes('Mac')) return 'macOS';
  if (text.includes('Linux')) return 'Linux';
  return 'Unknown';
}

// Never the whole key: at most four leading characters, and at most half of a short key.
export function maskKey(key) {
  return `${key.slice(0, Math.min(4, Math.floor(key.length / 2)))}***`;
}
