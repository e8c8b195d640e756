import { createFileRoute } from "@tanstack/react-router";
import { cleanEmailConfirmSearch } from "../app/search";

export const Route = createFileRoute("/confirmar-email")({ validateSearch: cleanEmailConfirmSearch });
