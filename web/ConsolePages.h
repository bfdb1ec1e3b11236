#pragma once

class WebServer;

// The console's page, its style and its script, served from the program's resources at "/",
// "/console.css" and "/console.js" with a policy that lets the page load nothing from elsewhere.
void addConsolePages(WebServer &server);
