// The page's linter: ESLint over ui/'s script modules as the browser runs them, with the
// recommended rules and a few that catch faults the page could really make. Run through lint.
import js from "@eslint/js";
import globals from "globals";
import { fileURLToPath } from "node:url";

// Patterns are relative to the tree's root wherever ESLint is started.
const root = fileURLToPath(new URL("../..", import.meta.url));

// Window properties that a missing declaration or a typo silently reaches instead of failing.
const confusingGlobals = [
  "closed", "event", "external", "length", "name", "opener", "origin", "parent", "self",
  "status", "top",
];

export default [
  { basePath: root, ignores: ["ui/dist/"] },
  {
    basePath: root,
    files: ["ui/**/*.js"],
    languageOptions: { ecmaVersion: "latest", sourceType: "module", globals: globals.browser },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      ...js.configs.recommended.rules,
      "no-unused-vars": ["error", { args: "after-used", caughtErrors: "all" }],
      "no-restricted-globals": ["error", ...confusingGlobals],
      "no-use-before-define": ["error", { functions: false, classes: false, variables: false }],
      "no-shadow": "error",
      eqeqeq: ["error", "smart"],
      "array-callback-return": "error",
      "no-self-compare": "error",
      "no-template-curly-in-string": "error",
      "no-unmodified-loop-condition": "error",
      "no-unreachable-loop": "error",
      "no-unused-expressions": "error",
      "no-sequences": "error",
      "no-var": "error",
      "no-eval": "error",
      "no-implied-eval": "error",
      "no-new-func": "error",
    },
  },
];
