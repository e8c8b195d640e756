// Lint for the front end and the cross-program tests (e2e/), run from the repository root:
//   npm run lint   (in tellvane-frontend/), or scripts/test.
// Rules that catch faults, not style (Prettier owns the layout). The application sources are
// checked with type information (floating and misused promises, awaits of non-promises); tests,
// tools and e2e/ without it, to stay fast.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

const frontend = "tellvane-frontend";

export default tseslint.config(
  {
    ignores: ["**/node_modules/**", "**/dist/**", "**/routeTree.gen.ts", "build*/**", "**/*.d.ts", "**/*.d.mts"],
  },
  {
    files: ["**/*.{js,mjs,ts,tsx,mts}"],
    extends: [js.configs.recommended],
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      // Leading underscores mark what is unused on purpose.
      "no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none" }],
      "no-empty": ["error", { allowEmptyCatch: true }],
    },
  },
  {
    files: ["**/*.{ts,tsx,mts}"],
    extends: [tseslint.configs.recommended],
    rules: {
      "no-unused-vars": "off",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none" }],
      // Types, not faults: wire data is `unknown` and checked where it is read.
      "@typescript-eslint/no-explicit-any": "off",
      "@typescript-eslint/no-this-alias": "off",
    },
  },
  // The application: type-aware rules through its own tsconfig.
  {
    files: [`${frontend}/src/**/*.{ts,tsx}`],
    languageOptions: {
      globals: globals.browser,
      parserOptions: { project: `${frontend}/tsconfig.app.json`, tsconfigRootDir: import.meta.dirname + "/.." },
    },
    rules: {
      "@typescript-eslint/no-floating-promises": "error",
      "@typescript-eslint/no-misused-promises": ["error", { checksVoidReturn: { attributes: false } }],
      "@typescript-eslint/await-thenable": "error",
      "@typescript-eslint/no-for-in-array": "error",
      "@typescript-eslint/no-implied-eval": "error",
      "@typescript-eslint/no-array-delete": "error",
      "@typescript-eslint/only-throw-error": "error",
      "@typescript-eslint/switch-exhaustiveness-check": [
        "error",
        { considerDefaultExhaustiveForUnions: true, allowDefaultCaseForExhaustiveSwitch: true },
      ],
    },
  },
  // React components and hooks (the tests' `use…` helpers are not hooks).
  {
    files: [`${frontend}/src/**/*.{ts,tsx}`],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // The compiler-based checks that point at faults: components made during render (their
      // state is lost every render), mutated props and state, globals changed while rendering,
      // state set during render, impure render. The ones about the compiler's own memoisation
      // and the "latest value in a ref" and derived-state habits of this code stay off.
      "react-hooks/static-components": "error",
      "react-hooks/immutability": "error",
      "react-hooks/globals": "error",
      "react-hooks/set-state-in-render": "error",
      "react-hooks/purity": "error",
      "react-hooks/use-memo": "error",
      "react-hooks/void-use-memo": "error",
      "react-hooks/error-boundaries": "error",
    },
  },
  {
    files: [`${frontend}/tests/**/*.{ts,tsx,mjs}`, `${frontend}/tests/pages/**/*.{ts,tsx}`],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
  {
    files: [`${frontend}/tools/**`, `${frontend}/*.{js,ts}`],
    languageOptions: { globals: { ...globals.node } },
  },
  // Node scripts that also hand functions to pages (page.evaluate) run in both worlds.
  {
    files: ["e2e/**"],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
);
