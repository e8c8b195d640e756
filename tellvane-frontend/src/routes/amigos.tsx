import { createFileRoute } from "@tanstack/react-router";
import { cleanFriendsSearch } from "../app/search";

export const Route = createFileRoute("/amigos")({ validateSearch: cleanFriendsSearch });
