// Stand-in page script, until the pages' own build output exists.
const app = document.getElementById("app");
app.textContent = "Quillane " + document.body.dataset.page;
app.className = "ready";
