import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { soundCues } from "./tools/vite-sound-cues.mjs";

export default defineConfig({
  plugins: [react(), soundCues()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  test: {
    environment: "jsdom",
    environmentOptions: { jsdom: { url: "http://tellvane.localhost/" } },
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    exclude: ["tests/pages/**", "node_modules/**"],
    setupFiles: ["tests/setup.ts"],
    testTimeout: 20000,
  },
});
