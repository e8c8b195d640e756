import type { Plugin } from "vite";
export declare function soundCues(): Plugin;
