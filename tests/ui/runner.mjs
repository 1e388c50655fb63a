// Runs the page's test files (the arguments) with Node's test runner and its spec report.
// Through the runner's programmatic interface, so that the same limits hold on every Node the
// tests run on: Debian 12's Node 18 lacks the command line's --test-timeout.
import { run } from "node:test";
import { spec } from "node:test/reporters";

const stream = run({ files: process.argv.slice(2), concurrency: 3, timeout: 600000 });
stream.on("test:fail", () => {
  process.exitCode = 1;
});
stream.compose(new spec()).pipe(process.stdout);
