import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The page is served from memory by the window shell under its own scheme, so
// every reference stays relative and nothing is fetched from elsewhere.
export default defineConfig({
  base: './',
  plugins: [preact()],
  build: {
    outDir: process.env.ZELQA_FRONTEND_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
  },
});
