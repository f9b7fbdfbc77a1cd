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

// The program's version comes from CMake (TALVOX_VERSION, set by the page build in
// frontend/CMakeLists.txt) and is written into index.html as a meta tag.
function versionTag() {
  const version = process.env.TALVOX_VERSION || 'unversioned';
  return {
    name: 'talvox-version',
    transformIndexHtml(html) {
      const safe = version.replace(/[^0-9A-Za-z.+~-]/g, '');
      return html.replace('</title>', `</title>\n    <meta name="talvox-version" content="${safe}">`);
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [classicScript(), versionTag()],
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
