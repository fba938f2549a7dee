import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The shell embeds everything under dist/ into the executable, so the build
// must produce a self-contained page: one document, one script, one style
// sheet and the images from public/.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "happy-dom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    css: false,
    unstubGlobals: true,
    // Limits for a shared two-core machine, where a render of a whole screen
    // can take tens of times longer than on an idle desktop; they catch a
    // hung test, they do not measure speed.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
