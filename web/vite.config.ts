import { defineConfig } from "vite";

// Relative asset URLs: the page is served at the root of the app's domain,
// and the build works wherever its folder is put.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    assetsDir: "assets",
  },
});
