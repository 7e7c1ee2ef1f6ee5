import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import tailwindcss from '@tailwindcss/vite';

// The web view reads woff2; the woff fallbacks would only make the embedded page bigger.
function woff2Only() {
  return {
    name: 'korvana-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!/[\\/]@fontsource[\\/].*\.css$/.test(id)) return null;
      return { code: code.replace(/,\s*url\([^)]*\.woff\)\s*format\(['"]woff['"]\)/g, ''), map: null };
    },
  };
}

// The icon font waits for its file instead of showing each icon's ligature name as a word; the
// file comes from memory, so the wait is short. No preload links: with the window's
// document-viewer cache WebKit drops a preloaded file and fetches it again when the font is used.
function iconFontBlocks() {
  return {
    name: 'korvana-icon-font-block',
    enforce: 'pre',
    transform(code, id) {
      if (!/[\\/]@fontsource[\\/]material-icons[\\/].*\.css$/.test(id)) return null;
      return { code: code.replace(/font-display:\s*swap/g, 'font-display: block'), map: null };
    },
  };
}

export default defineConfig({
  plugins: [woff2Only(), iconFontBlocks(), vue(), tailwindcss()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One script and one style sheet; fonts stay files (a data: font would break the policy).
    // The shadow image goes into the style sheet, so it is there at the first paint.
    cssCodeSplit: false,
    assetsInlineLimit: (file) => file.endsWith('card-shadow.png'),
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
});
