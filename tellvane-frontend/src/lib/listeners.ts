// Calling listeners: each one of the list as it stands when the call starts, in order; one that
// throws is logged to the console and the rest are still called.
export function callEach<A extends unknown[]>(listeners: Iterable<(...args: A) => void>, ...args: A): void {
  for (const listener of [...listeners]) {
    try {
      listener(...args);
    } catch (error) {
      console.error(error);
    }
  }
}
