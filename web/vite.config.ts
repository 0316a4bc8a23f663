// Build of the console front end; the output is embedded into the server binary.
import { defineConfig } from "vite";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: { assetsInlineLimit: 0, sourcemap: false, target: "es2020" },
});
