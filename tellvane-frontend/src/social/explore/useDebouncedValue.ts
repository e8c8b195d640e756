import { useEffect, useState } from "react";

/** The value once it has stayed unchanged for `delay` ms: the first value at once, then each change after the delay (restarted by a newer one). */
export function useDebouncedValue<T>(value: T, delay: number): T {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), delay);
    return () => clearTimeout(timer);
  }, [value, delay]);
  return settled;
}
