export interface HostStubOptions {
  responses?: Record<string, unknown>;
  errors?: Record<string, string>;
  channel?: "stable" | "beta";
}
export declare function installHostStub(win: Window & typeof globalThis, options?: HostStubOptions): void;
