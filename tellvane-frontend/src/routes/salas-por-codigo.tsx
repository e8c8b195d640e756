import { createFileRoute } from "@tanstack/react-router";
import { cleanCodeSearch } from "../app/search";

export const Route = createFileRoute("/salas-por-codigo")({ validateSearch: cleanCodeSearch });
