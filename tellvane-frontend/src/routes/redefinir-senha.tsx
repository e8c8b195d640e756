import { createFileRoute } from "@tanstack/react-router";
import { cleanResetSearch } from "../app/search";

export const Route = createFileRoute("/redefinir-senha")({ validateSearch: cleanResetSearch });
