/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The output folder is given by the build (TAVVEL_FRONTEND_OUT) so that several build
// folders do not write into one another; by itself it builds into dist/.
export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.TAVVEL_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    // Everything is served from the embedded table; no inline scripts or data URLs for
    // scripts, so the page keeps to its content-security policy.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  server: { port: 1420, strictPort: true },
  // The slowest unit tests take half a second alone; on a machine shared with other builds
  // they may take ten times that, which is no failure of theirs.
  test: { testTimeout: 30_000 },
});
