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
    // The files of one worker share its DOM and loaded modules: starting a
    // fresh process, DOM, React and component modules for each file cost more
    // than all the tests on two cores. What a test changes globally is put
    // back after it (here and in the set-up file).
    isolate: false,
    restoreMocks: true,
    unstubGlobals: true,
    // Limits for a shared two-core machine, where a render of a whole screen
    // can take tens of times longer than on an idle desktop; they catch a
    // hung test, they do not measure speed.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
