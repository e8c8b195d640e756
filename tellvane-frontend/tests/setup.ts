import { installHostStub } from "./stub/hostStub.mjs";

installHostStub(window);
