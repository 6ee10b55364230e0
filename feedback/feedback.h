#pragma once
// The user's feedback: one package, encrypted for the network's operators and
// uploaded to the cloud storage.
