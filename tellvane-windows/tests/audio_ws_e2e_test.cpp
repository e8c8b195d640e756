// End-to-end tests of the audio server against an independent client.
