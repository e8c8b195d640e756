import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { tanstackRouter } from "@tanstack/router-plugin/vite";
import { fileURLToPath } from "node:url";
import { soundCues } from "./tools/vite-sound-cues.mjs";

export default defineConfig({
  base: "/",
  plugins: [
    tanstackRouter({
      target: "react",
      routesDirectory: "./src/routes",
      generatedRouteTree: "./src/routeTree.gen.ts",
      autoCodeSplitting: false,
    }),
    react(),
    tailwindcss(),
    soundCues(),
  ],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  build: {
    outDir: "dist/windows",
    emptyOutDir: true,
    assetsDir: "assets",
    // Sound cues and fonts must stay files under /assets/, never data: URLs.
    assetsInlineLimit: 0,
    target: "es2022",
  },
});
