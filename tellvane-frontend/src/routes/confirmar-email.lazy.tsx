import { createLazyFileRoute } from "@tanstack/react-router";
import { EmailConfirmPage } from "../social/emailConfirm";

export const Route = createLazyFileRoute("/confirmar-email")({ component: EmailConfirmPage });
