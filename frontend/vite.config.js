import { defineConfig } from 'vite';

// The shell embeds dist/ as-is, so the file names are fixed (no content hashes):
// dist/index.html, dist/assets/talvox.js, dist/assets/talvox.css and the font files.
// The script is a classic deferred script, which every web view runs from any scheme.
function classicScript() {
  return {
    name: 'talvox-classic-script',
    enforce: 'post',
    transformIndexHtml(html) {
      return html
        .replace(/<script type="module" crossorigin src=/g, '<script defer src=')
        .replace(/<link rel="stylesheet" crossorigin href=/g, '<link rel="stylesheet" href=');
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [classicScript()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    target: 'es2020',
    rollupOptions: {
      output: {
        format: 'iife',
        entryFileNames: 'assets/talvox.js',
        assetFileNames: (info) => {
          const name = (info.names && info.names[0]) || info.name || '';
          return name.endsWith('.css') ? 'assets/talvox.css' : 'assets/[name][extname]';
        },
      },
    },
  },
});
