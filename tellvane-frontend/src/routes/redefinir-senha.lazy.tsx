import { createLazyFileRoute } from "@tanstack/react-router";
import { ResetPasswordPage } from "../social/resetPassword";

export const Route = createLazyFileRoute("/redefinir-senha")({ component: ResetPasswordPage });
