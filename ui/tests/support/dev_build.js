// A development build of the same page into a temporary folder. Unlike the shipped build it
// keeps the component's state reachable, so tests can put the page into any state directly.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export async function buildForStateTests() {
  const outDir = await mkdtemp(path.join(tmpdir(), 'kp-page-dev-'));
  // The Vue plugin and runtime pick their development forms from NODE_ENV, not from the mode.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'development';
  try {
    await build({
      root: ui,
      configFile: path.join(ui, 'vite.config.js'),
      mode: 'development',
      logLevel: 'error',
      build: { outDir, emptyOutDir: true, minify: false },
    });
  } finally {
    if (nodeEnv === undefined) delete process.env.NODE_ENV;
    else process.env.NODE_ENV = nodeEnv;
  }
  return { dir: outDir, remove: () => rm(outDir, { recursive: true, force: true }) };
}

// Assigns page state by name and waits until the screen has followed.
export async function setPageState(page, patch) {
  await page.evaluate(async (values) => {
    const state = document.querySelector('#app').__vue_app__._instance.setupState;
    for (const [name, value] of Object.entries(values)) {
      if (!(name in state)) throw new Error(`no page state ${name}`);
      state[name] = value;
    }
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
  }, patch);
}
