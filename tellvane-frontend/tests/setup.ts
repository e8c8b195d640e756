import { configure } from "@testing-library/react";
import { installHostStub } from "./stub/hostStub.mjs";

installHostStub(window);
// The suite runs beside builds and browser tests: a find waits for the screen longer than the
// default second before it counts as missing.
configure({ asyncUtilTimeout: 5000 });
